// The route table and the one place that runs a request's order of checks.
#include <exception>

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

template <class T, class F>
std::function<std::expected<AnyRecord, std::string>(const Query&)> query_reader(F fill) {
    return [fill](const Query& q) -> std::expected<AnyRecord, std::string> {
        T record;
        if (auto err = fill(q, record)) return std::unexpected(*err);
        return AnyRecord(std::in_place, std::move(record));
    };
}

template <class T>
std::function<std::expected<AnyRecord, std::string>(const doc::Value&)> body_reader() {
    return [](const doc::Value& v) -> std::expected<AnyRecord, std::string> {
        T record;
        if (auto s = decode(v, record); !s) return std::unexpected(s.error().message());
        return AnyRecord(std::in_place, std::move(record));
    };
}

// ---- adapters: the typed inputs out of the call, into the handler ----
// Plain functions, not coroutines: each takes what its handler needs out of the call and answers the handler's
// own coroutine, so a request that waits in its handler (a long poll) carries no adapter frame and no second
// copy of the call. The call's header pointer is valid only while an adapter runs.

asio::awaitable<Answer> a_health(Call) {
    return health();
}
asio::awaitable<Answer> a_me(Call c) {
    auto user = tailnet_login(*c.headers);
    return me(std::move(c.auth), std::move(user));
}
asio::awaitable<Answer> a_overview(Call c) {
    return overview(std::move(c.engine));
}
asio::awaitable<Answer> a_changes(Call c) {
    auto w = std::any_cast<Wait>(c.query);
    return changes(std::move(c.engine), std::move(c.auth), w);
}
asio::awaitable<Answer> a_runs(Call c) {
    auto q = std::any_cast<RunsQuery>(std::move(c.query));
    return runs(std::move(c.engine), std::move(q));
}
asio::awaitable<Answer> a_start_run(Call c) {
    auto body = std::any_cast<StartBody>(std::move(c.body));
    return start_run(std::move(c.engine), std::move(c.auth), std::move(body));
}
asio::awaitable<Answer> a_run(Call c) {
    const auto id = c.id(0);
    return run(std::move(c.engine), id);
}
asio::awaitable<Answer> a_run_action(Call c) {
    const auto id = c.id(0);
    auto action = c.text(1);
    return run_action(std::move(c.engine), id, std::move(action));
}
asio::awaitable<Answer> a_job_log(Call c) {
    const auto id = c.id(0);
    auto q = std::any_cast<LogQuery>(c.query);
    return job_log(std::move(c.engine), std::move(c.auth), id, q);
}
asio::awaitable<Answer> a_artifact(Call c) {
    const auto id = c.id(0);
    return artifact(std::move(c.engine), id, c.head);
}
asio::awaitable<Answer> a_notify(Call c) {
    auto project = c.text(0);
    return notify(std::move(c.engine), std::move(project));
}
asio::awaitable<Answer> a_set_live(Call c) {
    auto body = std::any_cast<LiveBody>(std::move(c.body));
    return set_live(std::move(c.engine), std::move(body));
}
asio::awaitable<Answer> a_tokens(Call c) {
    return tokens(std::move(c.engine));
}
asio::awaitable<Answer> a_create_token(Call c) {
    auto body = std::any_cast<TokenBody>(std::move(c.body));
    return create_token(std::move(c.engine), std::move(body));
}
asio::awaitable<Answer> a_delete_token(Call c) {
    const auto id = c.id(0);
    return delete_token(std::move(c.engine), std::move(c.auth), id);
}

asio::awaitable<Answer> a_list_secrets(Call c) {
    auto q = std::any_cast<SecretsQuery>(std::move(c.query));
    return list_secrets(std::move(c.engine), std::move(q));
}
asio::awaitable<Answer> a_set_secret(Call c) {
    auto body = std::any_cast<SecretBody>(std::move(c.body));
    return set_secret(std::move(c.engine), std::move(body));
}
asio::awaitable<Answer> a_get_settings(Call c) {
    return get_settings(std::move(c.engine));
}
asio::awaitable<Answer> a_put_settings(Call c) {
    auto body = std::any_cast<SettingsBody>(std::move(c.body));
    return put_settings(std::move(c.engine), std::move(body));
}
asio::awaitable<Answer> a_reload(Call c) {
    return reload(std::move(c.engine));
}
asio::awaitable<Answer> a_get_tailnet(Call c) {
    return get_tailnet(std::move(c.engine));
}
asio::awaitable<Answer> a_set_tailnet(Call c) {
    auto body = std::any_cast<ServeBody>(std::move(c.body));
    return set_tailnet(std::move(c.engine), body);
}
asio::awaitable<Answer> a_agent_claim(Call c) {
    return agent_claim(std::move(c.engine), std::move(c.auth));
}
asio::awaitable<Answer> a_agent_bundle(Call c) {
    const auto id = c.id(0);
    auto q = std::any_cast<BundleQuery>(std::move(c.query));
    return agent_bundle(std::move(c.engine), std::move(c.auth), id, std::move(q));
}
asio::awaitable<Answer> a_agent_reports(Call c) {
    const auto id = c.id(0);
    auto body = std::any_cast<ReportsBody>(std::move(c.body));
    return agent_reports(std::move(c.engine), std::move(c.auth), id, std::move(body));
}
asio::awaitable<Answer> a_agent_artifact(Call c) {
    const auto id = c.id(0);
    auto q = std::any_cast<ArtifactQuery>(std::move(c.query));
    return agent_artifact(std::move(c.engine), std::move(c.auth), id, std::move(q), std::move(c.reader));
}
asio::awaitable<Answer> a_agent_finish(Call c) {
    const auto id = c.id(0);
    auto body = std::any_cast<FinishBody>(std::move(c.body));
    return agent_finish(std::move(c.engine), std::move(c.auth), id, std::move(body));
}

std::vector<Route> make_routes() {
    std::vector<Route> r;
    r.push_back({verb::get, "/api/health", false, {}, nullptr, nullptr, &a_health});
    r.push_back({verb::get, "/api/me", true, {}, nullptr, nullptr, &a_me});
    r.push_back({verb::get, "/api/overview", true, kView, nullptr, nullptr, &a_overview});
    r.push_back({verb::get, "/api/changes", true, kView, query_reader<Wait>([](const Query& q, Wait& w) {
                     return read_query(q, {query_u64("after", w.after), query_u64("wait", w.wait)});
                 }),
                 nullptr, &a_changes});
    r.push_back({verb::get, "/api/runs", true, kView, query_reader<RunsQuery>([](const Query& q, RunsQuery& w) {
                     return read_query(q, {query_text("project", w.project), query_text("pipeline", w.pipeline),
                                           query_i64("before", w.before), query_i64("limit", w.limit)});
                 }),
                 nullptr, &a_runs});
    r.push_back({verb::post, "/api/runs", true, kOperate, nullptr, body_reader<StartBody>(), &a_start_run});
    r.push_back({verb::get, "/api/runs/{id}", true, kView, nullptr, nullptr, &a_run});
    r.push_back({verb::post, "/api/runs/{id}/{action}", true, kOperate, nullptr, nullptr, &a_run_action});
    r.push_back({verb::get, "/api/jobs/{id}/log", true, kView, query_reader<LogQuery>([](const Query& q, LogQuery& w) {
                     return read_query(q, {query_u64("offset", w.offset), query_u64("wait", w.wait)});
                 }),
                 nullptr, &a_job_log});
    r.push_back({verb::get, "/api/artifacts/{id}", true, kView, nullptr, nullptr, &a_artifact});
    r.push_back({verb::post, "/api/notify/{project}", true, kNotify, nullptr, nullptr, &a_notify});
    r.push_back({verb::put, "/api/live", true, kAdmin, nullptr, body_reader<LiveBody>(), &a_set_live});
    r.push_back({verb::get, "/api/tokens", true, kAdmin, nullptr, nullptr, &a_tokens});
    r.push_back({verb::post, "/api/tokens", true, kAdmin, nullptr, body_reader<TokenBody>(), &a_create_token});
    r.push_back({verb::delete_, "/api/tokens/{id}", true, kAdmin, nullptr, nullptr, &a_delete_token});
    r.push_back({verb::get, "/api/secrets", true, kAdmin,
                 query_reader<SecretsQuery>(
                     [](const Query& q, SecretsQuery& w) { return read_required_text(q, "project", w.project); }),
                 nullptr, &a_list_secrets});
    r.push_back({verb::put, "/api/secrets", true, kAdmin, nullptr, body_reader<SecretBody>(), &a_set_secret});
    r.push_back({verb::get, "/api/settings", true, kAdmin, nullptr, nullptr, &a_get_settings});
    r.push_back({verb::put, "/api/settings", true, kAdmin, nullptr, body_reader<SettingsBody>(), &a_put_settings});
    r.push_back({verb::post, "/api/reload", true, kAdmin, nullptr, nullptr, &a_reload});
    r.push_back({verb::get, "/api/tailnet", true, kAdmin, nullptr, nullptr, &a_get_tailnet});
    r.push_back({verb::post, "/api/tailnet", true, kAdmin, nullptr, body_reader<ServeBody>(), &a_set_tailnet});
    r.push_back({verb::post, "/agent/claim", true, kAgent, nullptr, nullptr, &a_agent_claim});
    r.push_back({verb::get, "/agent/jobs/{id}/bundle", true, kAgent,
                 query_reader<BundleQuery>(
                     [](const Query& q, BundleQuery& w) { return read_query(q, {query_text("have", w.have)}); }),
                 nullptr, &a_agent_bundle});
    r.push_back(
        {verb::post, "/agent/jobs/{id}/reports", true, kAgent, nullptr, body_reader<ReportsBody>(), &a_agent_reports});
    // A batch is mostly long log texts: read through a tree it costs more than applying it.
    r.back().direct_body = [](const engine::Engine& e, std::string_view text) -> std::optional<std::any> {
        auto body = read_reports_batch(text, e.clock().wall_ms());
        if (!body) return std::nullopt;
        return std::any(std::move(*body));
    };
    r.push_back({verb::put, "/agent/jobs/{id}/artifact", true, kAgent,
                 query_reader<ArtifactQuery>(
                     [](const Query& q, ArtifactQuery& w) { return read_required_text(q, "path", w.path); }),
                 nullptr, &a_agent_artifact, true});
    r.push_back(
        {verb::post, "/agent/jobs/{id}/finish", true, kAgent, nullptr, body_reader<FinishBody>(), &a_agent_finish});
    return r;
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
    if (route->query) {
        auto record = route->query(parse_query(raw_query));
        if (!record) return text_answer(400, "Failed to deserialize query string: " + record.error());
        p.call.query = std::move(*record).take();
    }

    // 5. The body: its type is judged before any of it is read; a streamed one is the handler's.
    p.streams_body = route->streams_body;
    if (route->body) {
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
    if (route.body) {
        std::optional<std::any> direct;
        if (route.direct_body) direct = route.direct_body(*p.call.engine, body);
        if (direct) {
            p.call.body = std::move(*direct);
        } else {
            auto root = doc::json::load(body);
            if (!root)
                return answered(text_answer(400, "Failed to parse the request body as JSON: " + root.error().text()));
            auto record = route.body(doc::Value(*root, doc::Dialect::json));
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
        return route.handler(std::move(p.call));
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
