// The HTTP API: one route table served by one order of checks, on Beast over the engine's runtime.
//
// A request goes through exactly these steps, in this order, in `Router` and nowhere else:
//   route (unknown path: the web app's fallback; known path, other method: 405 with Allow) → Auth →
//   path parameters → query record → JSON body → scope → the handler.
// So a bad token is reported before anything else, and a malformed input before the scope check.
//
// Handlers are plain coroutines from their typed inputs to an `Answer`; they never see a socket, so
// they are tested by calling them (or `Router::handle`) directly. The server (server.cpp) only reads
// requests, decides how a body is read, and writes answers.
//
// Every JSON answer is a `nlohmann::json` value (keys in ascending byte order) written compact, with
// invalid UTF-8 written as U+FFFD. Every outgoing header value is checked byte by byte before it is set;
// an answer with a value that would split the header block becomes 500 with an empty body.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "api/ui_files.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "doc/doc.hpp"
#include "engine/engine.hpp"
#include "store/records.hpp"

namespace tarnwell::api {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using EnginePtr = std::shared_ptr<engine::Engine>;

inline constexpr std::string_view kVersion = "0.1.0";
// A JSON body is read whole and may be at most this long; longer is 413 and the connection closes.
inline constexpr std::size_t kJsonLimit = 2'097'152;
// An unread body up to this long is drained to keep the connection; longer closes it.
inline constexpr std::size_t kDrainLimit = 2'097'152;
// The request line and header block together; longer is 431 and the connection closes.
inline constexpr std::uint32_t kHeaderLimit = 65'536;

// ---- decoding (decode.cpp) --------------------------------------------------------------------------

// Percent-decoding that never fails: an escape that is not "%" and two hex digits stays as written.
std::string pct_decode(std::string_view s, bool plus_is_space);

// Integers the way the query and path readers take them: an optional "+" or "-", then digits only.
// Errors: "cannot parse integer from empty string", "invalid digit found in string", "number too large to
// fit in target type", "number too small to fit in target type".
std::expected<std::int64_t, std::string> parse_i64(std::string_view s);
std::expected<std::uint64_t, std::string> parse_u64(std::string_view s);

// A query string as (key, value) pairs in order: split on "&" (empty pieces dropped), then at the first
// "=", "+" as a blank, lenient "%", invalid UTF-8 replaced by U+FFFD, for keys and values alike.
using Query = std::vector<std::pair<std::string, std::string>>;
Query parse_query(std::string_view raw);

// One field of a query record: `read` gets the value and answers an error description, or nothing.
struct QueryField {
    std::string_view key;
    std::function<std::optional<std::string>(const std::string&)> read;
};
// Reads the pairs in order into the fields; unknown keys are ignored, a known key given twice is
// "duplicate field `k`", a field's own failure is "k: <description>". Answers the description of the
// first failure (without the fixed beginning), or nothing.
std::optional<std::string> read_query(const Query& q, std::initializer_list<QueryField> fields);
QueryField query_text(std::string_view key, std::optional<std::string>& out);
// A query record of one required text field: "missing field `key`" when it is absent.
std::optional<std::string> read_required_text(const Query& q, std::string_view key, std::string& out);
QueryField query_i64(std::string_view key, std::optional<std::int64_t>& out);
QueryField query_u64(std::string_view key, std::uint64_t& out);

// Whether the value may be written as a header value: no byte below 0x20 but TAB, and no 0x7F.
bool header_value_ok(std::string_view value);
// Whether a request header value is made of TAB and 32..126 only.
bool visible_ascii(std::string_view value);

// ---- answers (answer.cpp) ---------------------------------------------------------------------------

// An open file streamed as a body. The descriptor closes with the last reference.
class OpenFile {
public:
    OpenFile(files::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    int fd() const { return fd_.get(); }
    // The size of the file as opened (fstat of the descriptor): no more than this is ever sent.
    std::uint64_t size() const { return size_; }

private:
    files::Fd fd_;
    std::uint64_t size_;
};

struct Answer {
    unsigned status = 200;
    // In the order they are written; Content-Length is the writer's unless the answer names it (a
    // download names it in its place; a streamed file's own size always wins).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Streamed in place of `body` (downloads); Content-Length is its size.
    std::shared_ptr<OpenFile> file;
    // The Content-Length a HEAD answer declares when it differs from the body's (a download not opened).
    std::optional<std::uint64_t> head_length;
    // No body and no Content-Length (204).
    bool no_content = false;
    // Close the connection after this answer.
    bool close = false;

    const std::string* header(std::string_view name) const;
};

// The JSON answer: Content-Type "application/json", the value written compact.
Answer json_answer(unsigned status, const nlohmann::json& value);
inline Answer ok(const nlohmann::json& value) {
    return json_answer(200, value);
}
// The same answer as `json_answer` for a JSON text already written compact, keys in ascending byte order.
Answer json_text_answer(unsigned status, std::string json);
// The framework's plain-text refusals: Content-Type "text/plain; charset=utf-8".
Answer text_answer(unsigned status, std::string text);
// A status with an empty body (Content-Length: 0).
Answer empty_answer(unsigned status);
// 204: no Content-Length at all.
Answer no_content();

// The error of every handler: answered as its status with {"error": message}.
struct ApiError {
    std::string message;
    unsigned status = 400;

    static ApiError bad(std::string message) { return {std::move(message), 400}; }
    // 404 "no such {what}"
    static ApiError not_found(std::string_view what);
    // 400 with the whole cause chain.
    static ApiError from(const Error& e) { return {e.text(), 400}; }
    Answer answer() const;
};

// ---- the caller -------------------------------------------------------------------------------------

// The caller as authenticated from the request headers.
struct Auth {
    store::Token token;
    bool forwarded = false;

    // Nothing when the caller's scope is in the list, else 403 "this token ({}) may not do that".
    std::optional<ApiError> need(std::span<const std::string_view> scopes) const;
};

// The login the tailnet proxy names: `tailscale-user-login` when present and made of TAB and visible
// ASCII only, else "".
std::string tailnet_login(const bhttp::fields& headers);
// That login, for a handler that shows it.
struct TailnetUser {
    std::string login;
};
// Whether any of the proxy's headers is present, whatever its value.
bool is_forwarded(const bhttp::fields& headers);
// Auth's steps: the first Authorization header, "Bearer " exactly, the token looked up by its hash, an
// admin token refused on a forwarded request, the use recorded (also when the request is later refused).
std::expected<Auth, ApiError> authenticate(engine::Engine& engine, const bhttp::fields& headers);

// ---- the web app's files (ui.cpp) -------------------------------------------------------------------

// A table of the web app's built files, sorted by path (byte order).
class Ui {
public:
    explicit Ui(std::span<const UiEntry> entries) : entries_(entries) {}
    // The files built into this engine (none when it was configured without the web app).
    static const Ui& embedded();
    // Backslashes read as "/"; then a bisection over the table.
    const UiEntry* get(std::string_view path) const;
    std::span<const UiEntry> entries() const { return entries_; }

private:
    std::span<const UiEntry> entries_;
};

// The router's fallback: the web app for every path no route takes, the JSON 404 "no such route" for
// paths under "api/" and "agent/". `target` is the request address (the query is ignored).
Answer static_file(const Ui& ui, std::string_view target);

// ---- the router (router.cpp) ------------------------------------------------------------------------

// A request as the router sees it; the server fills it from the wire, tests by hand.
struct Request {
    bhttp::verb method = bhttp::verb::get;
    std::string target;  // as sent: path and query, not decoded
    bhttp::fields headers;
    std::string body;  // for Router::handle; the server reads it itself
};

// The request body of a route that reads it itself (an upload), frame by frame as it arrives. The server's
// reader sends `100 Continue` before its first read when the client asked for it, so a handler that refuses
// before reading has received nothing; `Router::handle` hands out `Request::body` the same way.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next frame of the body, valid until the next call; an empty view at the end of the body; or the
    // transport's error text when the body broke off (every later call answers the same error).
    virtual asio::awaitable<std::expected<std::string_view, std::string>> next() = 0;
};

// A path parameter as read: `{id}` a 64-bit signed integer, every other one a text.
using PathValue = std::variant<std::int64_t, std::string>;

// Everything the router hands to a route's handler.
struct Call {
    EnginePtr engine;
    Auth auth;
    std::vector<PathValue> path;
    std::any query;
    std::any body;
    bool head = false;
    const bhttp::fields* headers = nullptr;
    // Only for a route that streams its body.
    std::shared_ptr<BodyReader> reader;

    std::int64_t id(std::size_t i = 0) const { return std::get<std::int64_t>(path.at(i)); }
    const std::string& text(std::size_t i) const { return std::get<std::string>(path.at(i)); }
};

// A query or body record of the type its route's handler takes. Not a bare std::any: clang cannot instantiate
// libstdc++ 12's std::expected<std::any, E>, whose constructor constraints come to depend on themselves through
// any's converting constructor.
class AnyRecord {
public:
    template <class T>
    AnyRecord(std::in_place_t, T record) : value_(std::move(record)) {}
    std::any take() && { return std::move(value_); }

private:
    std::any value_;
};

// What a route does once the router's checks pass: the readers of its records and the call of its handler. One
// template in router.cpp makes all of it from the handler's own parameter types, so a reader makes exactly the
// record its handler takes, and a route that streams its body is one whose handler takes the reader.
struct Handler {
    // The query record's reader, or none; answers the record or the failure's description.
    std::function<std::expected<AnyRecord, std::string>(const Query&)> query;
    // The JSON body's record reader, or none; answers the record or the reader's message.
    std::function<std::expected<AnyRecord, std::string>(const doc::Value&)> body;
    // A reader of the body's usual form straight from its text, tried before `body`: it answers a record
    // only for a text that `body` reads to the same record, and nothing for every other text, which `body`
    // then judges with its own messages. None: every body goes through `body`.
    std::function<std::optional<std::any>(const engine::Engine&, std::string_view)> direct_body;
    // The handler reads the raw body itself through `Call::reader`: no JSON, no body limit. Whatever it
    // leaves unread is drained (up to kDrainLimit) or the connection closes.
    bool streams_body = false;
    // Takes the handler's inputs out of the call and answers the handler's own coroutine.
    asio::awaitable<Answer> (*call)(Call) = nullptr;
};

struct Route {
    bhttp::verb method;
    std::string_view pattern;  // "/api/runs/{id}"
    bool auth = true;          // false: no Auth at all (health)
    // Empty with `auth`: any valid token (me).
    std::vector<std::string_view> scopes;
    Handler handler;
};

// The route table in registration order.
const std::vector<Route>& routes();

class Router {
public:
    explicit Router(EnginePtr engine, const Ui& ui = Ui::embedded()) : engine_(std::move(engine)), ui_(&ui) {}

    // The request checked up to its body: either the answer (a refusal, the fallback, a 405) or a call
    // that waits for its body (when `wants_body`) and then `finish`.
    struct Prepared {
        const Route* route = nullptr;
        Call call;
        bool wants_body = false;
        // The caller puts a reader of the body into `call` before `finish`.
        bool streams_body = false;
    };
    std::variant<Answer, Prepared> prepare(const Request& req) const;
    // The rest of the order: the body (unless the route takes none), the scope, the handler.
    asio::awaitable<Answer> finish(Prepared p, std::string body) const;
    // `finish` without a frame of its own, for a caller that keeps none of the request while the handler
    // works: the body and the scope are judged before it returns, and the handler's call is in its hands.
    // What it answers runs the handler when awaited (a refusal answers at once); an exception escaping the
    // handler comes out of that co_await, and the caller answers `handler_failed()` in its place.
    asio::awaitable<Answer> start(Prepared p, std::string body) const;
    // The whole order at once, the body taken from the request (413 above the JSON limit; a streamed body
    // is handed out whole, in frames, with no limit).
    asio::awaitable<Answer> handle(Request req) const;

    const EnginePtr& engine() const { return engine_; }

private:
    EnginePtr engine_;
    const Ui* ui_;
};

// 500 {"error": "background task failed"}: the answer to a handler that threw.
Answer handler_failed();

// The router with the engine as its state.
inline Router router(EnginePtr engine) {
    return Router(std::move(engine));
}

// ---- serving (server.cpp) ---------------------------------------------------------------------------

// A listening socket on 127.0.0.1:port (0: any free port), or "cannot listen on 127.0.0.1:<port>: <os text>".
Result<asio::ip::tcp::acceptor> bind(asio::any_io_executor ex, std::uint16_t port);

// How long a connection may hold the server without a request to work on, or without a byte of the body it
// announced, and how many it may hold at once. A client that opens connections and never finishes a header
// or a body would otherwise keep each one, and with it a descriptor, for ever. No limit covers a handler's
// own wait (a long poll) or writing the answer.
struct ConnectionLimits {
    // From the connection's start, or from a later request's first byte, until its header has been read.
    std::chrono::milliseconds header = std::chrono::seconds(60);
    // A keep-alive connection between an answer and the next request's first byte.
    std::chrono::milliseconds idle = std::chrono::minutes(3);
    // A body being read (JSON, an upload, one drained) without a byte arriving; a body that keeps coming,
    // however slowly, is never cut.
    std::chrono::milliseconds body = std::chrono::seconds(60);
    // The most connections open at once; past it the listener waits for one to close. 0: the descriptor
    // limit less a reserve for the engine's own files and child processes (git, logs, the store).
    std::size_t connections = 0;
};

// Serves the engine's router on the listener, one coroutine per connection on its own strand, with
// keep-alive and pipelining. Survives EMFILE, ENFILE and ECONNABORTED (it waits 100 ms and goes on);
// answers only another failure of the listener. A connection over one of its time limits is closed
// unanswered. A request answered before its handler (401, 404, 405, 415) is answered at once, its body
// unread, and its connection closes.
asio::awaitable<Error> serve(asio::ip::tcp::acceptor listener, EnginePtr engine, ConnectionLimits limits = {});

// ---- handlers ---------------------------------------------------------------------------------------

struct RunsQuery {
    std::optional<std::string> project;
    std::optional<std::string> pipeline;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> limit;
};
struct StartBody {
    std::string project;
    std::string pipeline;
    std::optional<std::string> ref;
    std::optional<std::vector<std::string>> jobs;
    std::map<std::string, std::string> params;
};
struct LiveBody {
    std::string project;
    std::string pipeline;
    bool live = false;
};
struct Wait {
    std::uint64_t after = 0;
    std::uint64_t wait = 0;
};
struct LogQuery {
    std::uint64_t offset = 0;
    std::uint64_t wait = 0;
};
struct TokenBody {
    std::string name;
    std::string scope;
    std::vector<std::string> labels;
};
Status decode(const doc::Value& v, StartBody& out);
Status decode(const doc::Value& v, LiveBody& out);
Status decode(const doc::Value& v, TokenBody& out);

// runs.cpp
asio::awaitable<Answer> health();
asio::awaitable<Answer> me(Auth auth, TailnetUser user);
asio::awaitable<Answer> runs(EnginePtr e, RunsQuery q);
asio::awaitable<Answer> run(EnginePtr e, std::int64_t id);
asio::awaitable<Answer> start_run(EnginePtr e, Auth auth, StartBody body);
asio::awaitable<Answer> run_action(EnginePtr e, std::int64_t id, std::string action);
asio::awaitable<Answer> set_live(EnginePtr e, LiveBody body);
asio::awaitable<Answer> notify(EnginePtr e, std::string project);

// overview.cpp
asio::awaitable<Answer> overview(EnginePtr e);

// polls.cpp
// 401 "a valid access token is required": also the answer of a request whose token is deleted while it waits.
ApiError token_refused();
// The waits below end with token_refused() once the caller's token is gone.
asio::awaitable<Answer> changes(EnginePtr e, Auth auth, Wait w);
asio::awaitable<Answer> job_log(EnginePtr e, Auth auth, std::int64_t id, LogQuery q);
// Whole lines from `offset`, at most 262,144 bytes, invalid UTF-8 as U+FFFD; the offset to ask for next.
// Never fails: file errors read as no text.
std::pair<std::string, std::uint64_t> read_log(const std::filesystem::path& path, std::uint64_t offset);
// GET streams the file; HEAD answers the same headers without opening it.
asio::awaitable<Answer> artifact(EnginePtr e, std::int64_t id, bool head);

// admin.cpp: secrets, settings, reload and sharing; every route needs an admin token.
struct SecretsQuery {
    std::string project;
};
struct SecretBody {
    std::string scope;  // "shared", a project id, or "<project>/<pipeline>"
    std::string name;
    std::string value;  // empty: remove the secret
};
// A field that is absent leaves that setting alone.
struct SettingsBody {
    std::optional<std::string> public_url;
    std::optional<std::uint64_t> poll_seconds;
    std::optional<std::uint64_t> min_free_gb;
    std::optional<std::uint32_t> keep_runs;
    std::optional<std::string> projects_dir;
};
struct ServeBody {
    bool serving = false;
};
Status decode(const doc::Value& v, SecretBody& out);
Status decode(const doc::Value& v, SettingsBody& out);
Status decode(const doc::Value& v, ServeBody& out);
// {"infisical": status or null, "secrets": rows}; 404 "no such project". Reads the vault afresh.
asio::awaitable<Answer> list_secrets(EnginePtr e, SecretsQuery q);
// {"ok": true}; 400 with the refusal's or the keychain's whole text, 500 when the blocking task failed.
// The engine gives only the tools and the blocking pool: nothing of its state changes.
asio::awaitable<Answer> set_secret(EnginePtr e, SecretBody body);
asio::awaitable<Answer> get_settings(EnginePtr e);
// {"settings": ...}; 400 "the address must start with https://" (nothing changed) or the save's failure
// (the values stay in effect in memory). Present `projects_dir`, whatever its value: the projects reloaded.
asio::awaitable<Answer> put_settings(EnginePtr e, SettingsBody body);
// {"errors": the reloaded projects' errors, "ok": true}; never fails.
asio::awaitable<Answer> reload(EnginePtr e);
// {"tailnet": state}; Tailscale's problems are inside the state.
asio::awaitable<Answer> get_tailnet(EnginePtr e);
// {"tailnet": state}; 400 with what is still wrong. Switching on fills an empty `public_url` with the share's
// address and never replaces one that is set.
asio::awaitable<Answer> set_tailnet(EnginePtr e, ServeBody body);

// agent.cpp: the agent protocol. Every route takes an agent token only; each job route answers 404 "no
// such job" unless the job is running under this agent, and only then counts as the agent's sighting.
struct BundleQuery {
    std::optional<std::string> have;  // commit ids joined with ","
};
struct ReportsBody {
    std::vector<runner::Report> reports;
    // Read straight into the log's form (`read_reports_batch`): every report is in it and `reports` is empty.
    std::optional<engine::ReportBatch> batch;
};
struct FinishBody {
    runner::Outcome outcome = runner::Outcome::failed;
};
struct ArtifactQuery {
    std::string path;
};
Status decode(const doc::Value& v, ReportsBody& out);
// The reports body read straight from its text in the form agents send, without a tree: nothing unless the
// generic reader (`doc::json::load`, then `decode`) takes the text too, and then the same reports. Members no
// report reads are skipped when they are texts, literals or short integers; a body with any other is left
// to the generic reader, as is every body it would refuse.
std::optional<ReportsBody> read_reports_body(std::string_view text);
// The same reader with the reports put into a batch stamped `wall_ms`, each log text decoded straight into
// the batch's lines: what the route reads, so a body is parsed once, into the form the log file takes.
std::optional<ReportsBody> read_reports_batch(std::string_view text, std::int64_t wall_ms);
Status decode(const doc::Value& v, FinishBody& out);
// 200 with the work order, or 204 when no job came within the engine's claim wait or a newer claim of the
// same token came in; 401 once the token is deleted. Holds no thread while it waits: every bump of the change
// sequence makes it scan again (one read of the jobs serves every claim waiting on that bump).
asio::awaitable<Answer> agent_claim(EnginePtr e, Auth auth);
// The bundle streamed from its own open file, which no longer has a name.
asio::awaitable<Answer> agent_bundle(EnginePtr e, Auth auth, std::int64_t id, BundleQuery q);
// {"cancel": whether the job's run was cancelled}, after the reports are applied.
asio::awaitable<Answer> agent_reports(EnginePtr e, Auth auth, std::int64_t id, ReportsBody body);
// Writes the body frame by frame to the kept file's place (400 "not a path this job keeps" before a byte
// is read), then stores its row: {"ok": true, "size": n}. A body that breaks off (400 "the upload broke
// off: {}") or a failed write (500) removes the partial file and stores no row.
asio::awaitable<Answer> agent_artifact(EnginePtr e, Auth auth, std::int64_t id, ArtifactQuery q,
                                       std::shared_ptr<BodyReader> body);
asio::awaitable<Answer> agent_finish(EnginePtr e, Auth auth, std::int64_t id, FinishBody body);

// tokens.cpp
asio::awaitable<Answer> tokens(EnginePtr e);
asio::awaitable<Answer> create_token(EnginePtr e, TokenBody body);
asio::awaitable<Answer> delete_token(EnginePtr e, Auth auth, std::int64_t id);

}  // namespace tarnwell::api
