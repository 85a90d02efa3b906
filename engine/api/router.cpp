// The route table and the one place that runs a request's order of checks.
#include <array>
#include <concepts>
#include <exception>
#include <type_traits>
#include <utility>

#include "api/api.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"

namespace tarnwell::api {

namespace {

using bhttp::verb;

const std::vector<std::string_view> kView{"view", "operate", "admin"};
const std::vector<std::string_view> kOperate{"operate", "admin"};
const std::vector<std::string_view> kNotify{"notify", "operate", "admin"};
const std::vector<std::string_view> kAdmin{"admin"};
const std::vector<std::string_view> kAgent{"agent"};

template <class T>
std::expected<AnyRecord, std::string> record(T record) {
    return AnyRecord(std::in_place, std::move(record));
}

// ---- the one adapter: a handler's typed inputs out of the call ----
// Each parameter of a handler is taken out of the call by its type: the engine, the caller, `{id}` and the
// other path parameters in path order, whether the request is a HEAD, the tailnet user, the body's reader, and
// at most one query record and one JSON body record (a record with a `decode` is the body, any other the
// query). The adapter is a plain function, not a coroutine: it answers the handler's own coroutine, so a
// request that waits in its handler (a long poll) carries no adapter frame and no second copy of the call. The
// call's header pointer is valid only while the adapter runs.

template <class T>
concept Decodable = requires(const doc::Value& v, T& out) {
    { decode(v, out) } -> std::same_as<Status>;
};

template <class T>
constexpr bool kPathValue = std::same_as<T, std::int64_t> || std::same_as<T, std::string>;

template <class T>
constexpr bool kFromCall =
    kPathValue<T> || std::same_as<T, EnginePtr> || std::same_as<T, Auth> || std::same_as<T, bool> ||
    std::same_as<T, TailnetUser> || std::same_as<T, std::shared_ptr<BodyReader>>;

template <class T>
constexpr bool kQueryRecord = !kFromCall<T> && !Decodable<T>;

template <class T>
constexpr bool kBodyRecord = !kFromCall<T> && Decodable<T>;

// No record of that kind.
struct NoRecord {};

// The first of the parameters that is a query record (`query`) or a body record, or NoRecord.
template <bool query, class... P>
struct RecordOf {
    using type = NoRecord;
};
template <bool query, class P, class... Rest>
struct RecordOf<query, P, Rest...> {
    using type =
        std::conditional_t<query ? kQueryRecord<P> : kBodyRecord<P>, P, typename RecordOf<query, Rest...>::type>;
};

template <class P, std::size_t place>
P input(Call& c) {
    if constexpr (std::same_as<P, EnginePtr>) {
        return std::move(c.engine);
    } else if constexpr (std::same_as<P, Auth>) {
        return std::move(c.auth);
    } else if constexpr (std::same_as<P, std::int64_t>) {
        return c.id(place);
    } else if constexpr (std::same_as<P, std::string>) {
        return c.text(place);
    } else if constexpr (std::same_as<P, bool>) {
        return c.head;
    } else if constexpr (std::same_as<P, TailnetUser>) {
        return TailnetUser{tailnet_login(*c.headers)};
    } else if constexpr (std::same_as<P, std::shared_ptr<BodyReader>>) {
        return std::move(c.reader);
    } else if constexpr (kBodyRecord<P>) {
        return std::any_cast<P>(std::move(c.body));
    } else {
        return std::any_cast<P>(std::move(c.query));
    }
}

template <class F>
struct Signature;
template <class... P>
struct Signature<asio::awaitable<Answer> (*)(P...)> {
    static_assert((std::same_as<P, std::remove_cvref_t<P>> && ...), "a handler takes its inputs by value");
    static_assert((0 + ... + kQueryRecord<P>) <= 1 && (0 + ... + kBodyRecord<P>) <= 1,
                  "a handler takes at most one query record and one body record");
    static constexpr bool has_query = (kQueryRecord<P> || ...);
    static constexpr bool has_body = (kBodyRecord<P> || ...);
    static constexpr bool streams = (std::same_as<P, std::shared_ptr<BodyReader>> || ...);
    using QueryRecord = typename RecordOf<true, P...>::type;
    using BodyRecord = typename RecordOf<false, P...>::type;

    // Where each parameter's path value is, counted over the path values alone.
    static constexpr auto path_places = [] {
        std::array<std::size_t, sizeof...(P)> out{};
        [[maybe_unused]] std::size_t i = 0, n = 0;
        ((out[i++] = n, n += kPathValue<P>), ...);
        return out;
    }();

    template <auto H, std::size_t... I>
    static asio::awaitable<Answer> call(Call& c, std::index_sequence<I...>) {
        // Each input moves out of its own member of the call, so the order they are taken in does not matter.
        return H(input<P, path_places[I]>(c)...);
    }
};

template <auto H>
asio::awaitable<Answer> adapter(Call c) {
    using S = Signature<decltype(H)>;
    return S::template call<H>(c, std::make_index_sequence<S::path_places.size()>{});
}

template <auto H>
Handler common() {
    using S = Signature<decltype(H)>;
    Handler h;
    h.call = &adapter<H>;
    h.streams_body = S::streams;
    if constexpr (S::has_body) {
        h.body = [](const doc::Value& v) -> std::expected<AnyRecord, std::string> {
            typename S::BodyRecord out;
            if (auto s = decode(v, out); !s) return std::unexpected(s.error().message());
            return record(std::move(out));
        };
    }
    return h;
}

template <auto H>
using QueryFill = std::optional<std::string> (*)(const Query&, typename Signature<decltype(H)>::QueryRecord&);
template <auto H>
using DirectBody =
    std::optional<typename Signature<decltype(H)>::BodyRecord> (*)(const engine::Engine&, std::string_view);

// The route's handling, for a handler without a query record: the body (when it takes one) through its
// `decode`, or first through `direct` when given.
template <auto H>
requires(!Signature<decltype(H)>::has_query) Handler typed(DirectBody<H> direct = nullptr) {
    Handler h = common<H>();
    if (direct) {
        h.direct_body = [direct](const engine::Engine& e, std::string_view text) -> std::optional<std::any> {
            auto out = direct(e, text);
            if (!out) return std::nullopt;
            return std::any(std::move(*out));
        };
    }
    return h;
}

// The route's handling, for a handler with a query record: `fill` reads the query into it and answers the
// failure's description, or nothing.
template <auto H>
requires(Signature<decltype(H)>::has_query) Handler typed(QueryFill<H> fill) {
    Handler h = common<H>();
    h.query = [fill](const Query& q) -> std::expected<AnyRecord, std::string> {
        typename Signature<decltype(H)>::QueryRecord out;
        if (auto err = fill(q, out)) return std::unexpected(*err);
        return record(std::move(out));
    };
    return h;
}

std::vector<Route> make_routes() {
    return {
        {.method = verb::get, .pattern = "/api/health", .auth = false, .handler = typed<health>()},
        {.method = verb::get, .pattern = "/api/me", .handler = typed<me>()},
        {.method = verb::get, .pattern = "/api/overview", .scopes = kView, .handler = typed<overview>()},
        {.method = verb::get,
         .pattern = "/api/changes",
         .scopes = kView,
         .handler = typed<changes>([](const Query& q, Wait& w) {
             return read_query(q, {query_u64("after", w.after), query_u64("wait", w.wait)});
         })},
        {.method = verb::get,
         .pattern = "/api/runs",
         .scopes = kView,
         .handler = typed<runs>([](const Query& q, RunsQuery& w) {
             return read_query(q, {query_text("project", w.project), query_text("pipeline", w.pipeline),
                                   query_i64("before", w.before), query_i64("limit", w.limit)});
         })},
        {.method = verb::post, .pattern = "/api/runs", .scopes = kOperate, .handler = typed<start_run>()},
        {.method = verb::get, .pattern = "/api/runs/{id}", .scopes = kView, .handler = typed<run>()},
        {.method = verb::post,
         .pattern = "/api/runs/{id}/{action}",
         .scopes = kOperate,
         .handler = typed<run_action>()},
        {.method = verb::get,
         .pattern = "/api/jobs/{id}/log",
         .scopes = kView,
         .handler = typed<job_log>([](const Query& q, LogQuery& w) {
             return read_query(q, {query_u64("offset", w.offset), query_u64("wait", w.wait)});
         })},
        {.method = verb::get, .pattern = "/api/artifacts/{id}", .scopes = kView, .handler = typed<artifact>()},
        {.method = verb::post, .pattern = "/api/notify/{project}", .scopes = kNotify, .handler = typed<notify>()},
        {.method = verb::put, .pattern = "/api/live", .scopes = kAdmin, .handler = typed<set_live>()},
        {.method = verb::get, .pattern = "/api/tokens", .scopes = kAdmin, .handler = typed<tokens>()},
        {.method = verb::post, .pattern = "/api/tokens", .scopes = kAdmin, .handler = typed<create_token>()},
        {.method = verb::delete_, .pattern = "/api/tokens/{id}", .scopes = kAdmin, .handler = typed<delete_token>()},
        {.method = verb::get,
         .pattern = "/api/secrets",
         .scopes = kAdmin,
         .handler = typed<list_secrets>(
             [](const Query& q, SecretsQuery& w) { return read_required_text(q, "project", w.project); })},
        {.method = verb::put, .pattern = "/api/secrets", .scopes = kAdmin, .handler = typed<set_secret>()},
        {.method = verb::get, .pattern = "/api/settings", .scopes = kAdmin, .handler = typed<get_settings>()},
        {.method = verb::put, .pattern = "/api/settings", .scopes = kAdmin, .handler = typed<put_settings>()},
        {.method = verb::post, .pattern = "/api/reload", .scopes = kAdmin, .handler = typed<reload>()},
        {.method = verb::get, .pattern = "/api/tailnet", .scopes = kAdmin, .handler = typed<get_tailnet>()},
        {.method = verb::post, .pattern = "/api/tailnet", .scopes = kAdmin, .handler = typed<set_tailnet>()},
        {.method = verb::post, .pattern = "/agent/claim", .scopes = kAgent, .handler = typed<agent_claim>()},
        {.method = verb::get,
         .pattern = "/agent/jobs/{id}/bundle",
         .scopes = kAgent,
         .handler = typed<agent_bundle>(
             [](const Query& q, BundleQuery& w) { return read_query(q, {query_text("have", w.have)}); })},
        // A batch is mostly long log texts: read through a tree it costs more than applying it, so its usual form
        // is read straight from the text first.
        {.method = verb::post,
         .pattern = "/agent/jobs/{id}/reports",
         .scopes = kAgent,
         .handler = typed<agent_reports>([](const engine::Engine& e, std::string_view text) {
             return read_reports_batch(text, e.options().clock->wall_ms());
         })},
        // The upload: its handler takes the body's reader, so the router reads no body and sets no limit.
        {.method = verb::put,
         .pattern = "/agent/jobs/{id}/artifact",
         .scopes = kAgent,
         .handler = typed<agent_artifact>(
             [](const Query& q, ArtifactQuery& w) { return read_required_text(q, "path", w.path); })},
        {.method = verb::post,
         .pattern = "/agent/jobs/{id}/finish",
         .scopes = kAgent,
         .handler = typed<agent_finish>()},
    };
}

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// The table's patterns split once, in table order.
const std::vector<std::vector<std::string_view>>& pattern_segments();

bool matches(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& path) {
    if (pat.size() != path.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (pat[i].starts_with('{')) {
            if (path[i].empty()) return false;
        } else if (pat[i] != path[i]) {
            return false;
        }
    }
    return true;
}

bool json_content_type(const bhttp::fields& headers) {
    auto it = headers.find(bhttp::field::content_type);
    if (it == headers.end()) return false;
    std::string_view v(it->value().data(), it->value().size());
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    std::string type;
    for (char c : v)
        type += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (type == "application/json") return true;
    return type.starts_with("application/") && type.size() > 17 && type.ends_with("+json");
}

// A body already in memory, handed out in frames as the wire would bring it.
class WholeBody : public BodyReader {
public:
    explicit WholeBody(std::string body) : body_(std::move(body)) {}
    asio::awaitable<std::expected<std::string_view, std::string>> next() override {
        constexpr std::size_t kFrame = 65'536;
        std::string_view rest = std::string_view(body_).substr(at_);
        rest = rest.substr(0, kFrame);
        at_ += rest.size();
        co_return rest;
    }

private:
    std::string body_;
    std::size_t at_ = 0;
};

std::shared_ptr<BodyReader> whole_body_reader(std::string body) {
    return std::make_shared<WholeBody>(std::move(body));
}

}  // namespace

const std::vector<Route>& routes() {
    static const std::vector<Route> table = make_routes();
    return table;
}

namespace {
const std::vector<std::vector<std::string_view>>& pattern_segments() {
    static const auto split = [] {
        std::vector<std::vector<std::string_view>> out;
        for (const auto& r : routes())
            out.push_back(segments(r.pattern));
        return out;
    }();
    return split;
}
}  // namespace

std::variant<Answer, Router::Prepared> Router::prepare(const Request& req) const {
    std::string_view target = req.target;
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view raw_query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    const auto parts = segments(path);

    // 1. The route; a known path with another method is 405, HEAD is served where GET is.
    const Route* route = nullptr;
    const Route* get_route = nullptr;
    std::vector<verb> allowed;
    const auto& table = routes();
    const auto& patterns = pattern_segments();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Route& r = table[i];
        if (!matches(patterns[i], parts)) continue;
        allowed.push_back(r.method);
        if (r.method == req.method) route = &r;
        if (r.method == verb::get) get_route = &r;
    }
    const bool head = !route && req.method == verb::head && get_route;
    if (head) route = get_route;
    if (!route) {
        if (allowed.empty()) return static_file(*ui_, target);
        std::string allow;
        for (auto m : allowed) {
            if (!allow.empty()) allow += ',';
            allow += bhttp::to_string(m);
            if (m == verb::get) allow += ",HEAD";
        }
        Answer a = empty_answer(405);
        a.headers.emplace_back("Allow", std::move(allow));
        return a;
    }

    Prepared p;
    p.route = route;
    p.call.engine = engine_;
    p.call.head = head;
    p.call.headers = &req.headers;

    // 2. Auth.
    if (route->auth) {
        auto auth = authenticate(*engine_, req.headers);
        if (!auth) return auth.error().answer();
        p.call.auth = std::move(*auth);
    }

    // 3. Path parameters, in path order.
    const auto& pat = patterns[static_cast<std::size_t>(route - table.data())];
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (!pat[i].starts_with('{')) continue;
        std::string value = pct_decode(parts[i], false);
        if (!utf8::valid(value))
            return text_answer(400,
                               "Invalid URL: " + utf8::lossy(value) + " is not valid UTF-8 after percent-decoding");
        if (pat[i] == "{id}") {
            auto n = parse_i64(value);
            if (!n) return text_answer(400, "Invalid URL: Cannot parse `" + value + "` to a `i64`");
            p.call.path.emplace_back(*n);
        } else {
            p.call.path.emplace_back(std::move(value));
        }
    }

    // 4. The query record.
    if (route->handler.query) {
        auto record = route->handler.query(parse_query(raw_query));
        if (!record) return text_answer(400, "Failed to deserialize query string: " + record.error());
        p.call.query = std::move(*record).take();
    }

    // 5. The body: its type is judged before any of it is read; a streamed one is the handler's.
    p.streams_body = route->handler.streams_body;
    if (route->handler.body) {
        if (!json_content_type(req.headers))
            return text_answer(415, "Expected request with `Content-Type: application/json`");
        p.wants_body = true;
    }
    return p;
}

namespace {

asio::awaitable<Answer> answered(Answer a) {
    co_return a;
}

}  // namespace

Answer handler_failed() {
    return ApiError{"background task failed", 500}.answer();
}

asio::awaitable<Answer> Router::start(Prepared p, std::string body) const {
    const Route& route = *p.route;
    const Handler& handler = route.handler;
    if (handler.body) {
        std::optional<std::any> direct;
        if (handler.direct_body) direct = handler.direct_body(*p.call.engine, body);
        if (direct) {
            p.call.body = std::move(*direct);
        } else {
            auto root = doc::json::load(body);
            if (!root)
                return answered(text_answer(400, "Failed to parse the request body as JSON: " + root.error().text()));
            auto record = handler.body(doc::Value(*root, doc::Dialect::json));
            if (!record)
                return answered(
                    text_answer(422, "Failed to deserialize the JSON body into the target type: " + record.error()));
            p.call.body = std::move(*record).take();
        }
    }
    // 6. The scope.
    if (route.auth && !route.scopes.empty()) {
        if (auto refused = p.call.auth.need(route.scopes)) return answered(refused->answer());
    }
    // 7. The handler's own work, begun when the answer is awaited.
    try {
        return handler.call(std::move(p.call));
    } catch (...) {
        report_escaped("an API handler", std::current_exception());
        return answered(handler_failed());
    }
}

asio::awaitable<Answer> Router::finish(Prepared p, std::string body) const {
    auto work = start(std::move(p), std::move(body));
    std::optional<Answer> out;
    try {
        out = co_await std::move(work);
    } catch (...) {
        report_escaped("an API handler", std::current_exception());
    }
    if (!out) co_return handler_failed();
    co_return std::move(*out);
}

asio::awaitable<Answer> Router::handle(Request req) const {
    auto prepared = prepare(req);
    if (auto* a = std::get_if<Answer>(&prepared)) co_return std::move(*a);
    auto& p = std::get<Prepared>(prepared);
    if (p.wants_body && req.body.size() > kJsonLimit) {
        Answer a = text_answer(413, "Failed to buffer the request body: length limit exceeded");
        a.close = true;
        co_return a;
    }
    if (p.streams_body) p.call.reader = whole_body_reader(std::move(req.body));
    std::string body = p.wants_body ? std::move(req.body) : std::string{};
    auto answering = finish(std::move(p), std::move(body));
    co_return co_await std::move(answering);
}

}  // namespace tarnwell::api
