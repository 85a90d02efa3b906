// The server loop: accepting, reading requests off the wire, choosing how a body is read, and writing
// answers. Everything about what a request means is the router's.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/api.hpp"
#include "base/async.hpp"

namespace tarnwell::api {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kAcceptBatch = 64;
constexpr std::size_t kChunk = 65'536;
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16u << 20;
constexpr std::size_t kLingerPiece = 4096;

// Whether the read error means the peer went away (nothing to answer) rather than sent garbage.
bool peer_left(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::not_connected;
}

bool retry_accept(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
           (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

// The answer's status line and its own headers, as every form of answer starts.
template <class Res>
void start_response(Res& res, const Answer& a) {
    res.result(a.status);
    res.version(11);
    for (const auto& [k, v] : a.headers)
        res.insert(k, v);
}

// The connection's socket under the one time limit it has at a time, if any. Beast's timed stream keeps
// three timers and arms one for every read it does; here setting the limit only records it, and one timer,
// armed when the limit comes before the one it waits for, closes the socket when it fires past the limit
// or else waits for the newer one. Every use is on the connection's strand, the timer's handler too.
class Wire {
    using Clock = std::chrono::steady_clock;

public:
    explicit Wire(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    // A waiting timer keeps the state (and the socket) until its handler has run: make it run now.
    ~Wire() { state_->timer.cancel(); }

    tcp::socket& socket() { return state_->socket; }

    // A pending operation fails when the limit passes (the socket is closed under it).
    void expires_after(Clock::duration d) {
        auto& st = *state_;
        st.due = Clock::now() + d;
        if (!st.armed || st.due < st.timer.expiry()) arm(state_);
    }
    void expires_never() { state_->due = Clock::time_point::max(); }
    // Whether the limit closed the socket.
    bool timed_out() const { return state_->fired; }

private:
    struct State {
        explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        tcp::socket socket;
        asio::steady_timer timer;
        Clock::time_point due = Clock::time_point::max();
        bool armed = false;
        bool fired = false;
        std::uint64_t arming = 0;  // the wait whose handler may act; earlier ones were cancelled by a re-arm
    };

    static void arm(const std::shared_ptr<State>& st) {
        st->armed = true;
        st->timer.expires_at(st->due);
        st->timer.async_wait([st, arming = ++st->arming](boost::system::error_code ec) {
            if (arming != st->arming) return;
            st->armed = false;
            if (ec || st->due == Clock::time_point::max()) return;
            if (Clock::now() < st->due) {
                arm(st);
                return;
            }
            st->fired = true;
            boost::system::error_code ignored;
            st->socket.close(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// The connection's socket as a body is read from it: every read renews the body's limit, so a body that
// keeps coming, however slowly, is never cut, and one that stops for the limit closes the connection.
// Whoever reads through it lifts the limit once the body is read (`Wire::expires_never`).
class BodyStream {
public:
    using executor_type = tcp::socket::executor_type;

    BodyStream(Wire& wire, std::chrono::milliseconds limit) : wire_(wire), limit_(limit) {}
    executor_type get_executor() { return wire_.socket().get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        wire_.expires_after(limit_);
        return wire_.socket().async_read_some(buffers, std::forward<Token>(token));
    }

private:
    Wire& wire_;
    std::chrono::milliseconds limit_;
};

// The header alone: a 204, or a HEAD answer declaring the length a GET would send.
asio::awaitable<bool> write_bare(tcp::socket& stream, Answer a, bool keep) {
    bhttp::response<bhttp::empty_body> res;
    start_response(res, a);
    if (!a.no_content && !a.header("Content-Length")) {
        std::uint64_t length = a.head_length ? *a.head_length : a.file ? a.file->size() : a.body.size();
        res.content_length(length);
    }
    res.keep_alive(keep);
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec && keep;
}

asio::awaitable<bool> write_file(tcp::socket& stream, Answer a, bool keep, asio::thread_pool& pool) {
    boost::system::error_code ec;
    bhttp::response<bhttp::empty_body> res;
    start_response(res, a);
    // Never more than the file as opened: a header of another length is replaced.
    const auto* named = a.header("Content-Length");
    if (!named || *named != std::to_string(a.file->size())) res.content_length(a.file->size());
    res.keep_alive(keep);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    auto buf = std::make_shared<std::array<char, kChunk>>();
    std::uint64_t left = a.file->size();
    auto file = a.file;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        auto read_chunk = [file, buf, want] {
            ssize_t got;
            do {
                got = ::read(file->fd(), buf->data(), want);
            } while (got < 0 && errno == EINTR);
            return got;
        };
        auto n = co_await offload(pool, std::move(read_chunk));
        // A file that shrank or failed cannot deliver the declared length: cut the transfer.
        if (n <= 0) co_return false;
        std::tie(ec, std::ignore) = co_await asio::async_write(
            stream, asio::buffer(buf->data(), static_cast<std::size_t>(n)), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        left -= static_cast<std::uint64_t>(n);
    }
    co_return keep;
}

asio::awaitable<bool> write_body(tcp::socket& stream, Answer a, bool keep) {
    bhttp::response<bhttp::string_body> res;
    start_response(res, a);
    res.body() = std::move(a.body);
    res.prepare_payload();
    res.keep_alive(keep);
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec && keep;
}

// Writes the answer; answers whether the connection may carry another request. Each form of answer has a
// coroutine of its own, so a plain JSON answer does not carry the download's serializer in its frame.
asio::awaitable<bool> write_answer(tcp::socket& stream, Answer a, bool keep, bool head, asio::thread_pool& pool) {
    bool bad_header = false;
    for (const auto& [k, v] : a.headers) {
        if (!header_value_ok(v) || !header_value_ok(k)) bad_header = true;
    }
    if (bad_header) {
        // The stream's descriptor closes with the last reference, so a reading task would stop too.
        a = empty_answer(500);
    }
    keep = keep && !a.close;
    if (a.no_content || head) return write_bare(stream, std::move(a), keep);
    if (a.file) return write_file(stream, std::move(a), keep, pool);
    return write_body(stream, std::move(a), keep);
}

// Beast reads at most this much of a body at a time.
constexpr std::uint64_t kBodyRead = 65'536;

// The request body off the wire for a route that reads it itself, one frame at a time into a buffer of its
// own; `100 Continue` goes out before the first read when the client waits for it.
class WireBody : public BodyReader {
public:
    static constexpr std::size_t kFrame = 262'144;

    WireBody(Wire& wire, std::chrono::milliseconds limit, beast::flat_buffer& buf,
             bhttp::request_parser<bhttp::empty_body>&& head, bool expect_continue)
        : wire_(wire),
          stream_(wire, limit),
          buf_(buf),
          parser_(std::move(head)),
          expect_continue_(expect_continue),
          frame_(kFrame) {
        parser_.body_limit(boost::none);
        // Beast reads no more than the buffer's spare room at a time (at least 512 bytes): a buffer sized for
        // the header alone would take the body in crumbs.
        buf_.reserve(kFrame);
    }

    asio::awaitable<std::expected<std::string_view, std::string>> next() override {
        if (error_) co_return std::unexpected(*error_);
        if (expect_continue_ && !continued_) {
            continued_ = true;
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
            auto [cec, cn] = co_await bhttp::async_write(wire_.socket(), cont, asio::as_tuple(asio::use_awaitable));
            if (cec) co_return fail_with(cec);
        }
        while (!parser_.is_done()) {
            parser_.get().body().data = frame_.data();
            parser_.get().body().size = frame_.size();
            auto [ec, n] = co_await bhttp::async_read(stream_, buf_, parser_, asio::as_tuple(asio::use_awaitable));
            // Between frames the handler works (writes a file) under no limit of the client's.
            wire_.expires_never();
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return fail_with(ec);
            const std::size_t got = frame_.size() - parser_.get().body().size;
            if (got > 0) co_return std::string_view(frame_.data(), got);
        }
        co_return std::string_view();
    }

    // After the handler: whether the connection may carry another request. What it left unread is drained
    // up to the limit; a body the client has not been told to send, or a broken one, closes the connection.
    asio::awaitable<bool> settle() {
        if (error_) co_return false;
        if (parser_.is_done()) co_return true;
        if (expect_continue_ && !continued_) co_return false;
        std::size_t drained = 0;
        while (drained <= kDrainLimit) {
            auto frame = co_await next();
            if (!frame) co_return false;
            if (frame->empty()) co_return true;
            drained += frame->size();
        }
        co_return false;
    }

private:
    std::unexpected<std::string> fail_with(const boost::system::error_code& ec) {
        error_ = ec.message();
        return std::unexpected(*error_);
    }

    Wire& wire_;
    BodyStream stream_;
    beast::flat_buffer& buf_;
    bhttp::request_parser<bhttp::buffer_body> parser_;
    bool expect_continue_;
    bool continued_ = false;
    std::optional<std::string> error_;
    std::vector<char> frame_;
};

asio::awaitable<void> write_and_close(tcp::socket& stream, unsigned status) {
    bhttp::response<bhttp::string_body> res;
    res.result(status);
    res.version(11);
    res.keep_alive(false);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

// Closes after the last answer. Bytes the client still sends (a refused body) are read and dropped until it
// closes too, within a bound: closing with unread bytes would reset the connection, and the client could
// lose the answer before reading it.
asio::awaitable<void> close(Wire& wire, beast::flat_buffer& buf) {
    boost::system::error_code ec;
    wire.socket().shutdown(tcp::socket::shutdown_send, ec);
    wire.expires_after(kLingerLimit);
    // Dropped through the connection's own buffer, in pieces of what it holds already (at least 512 bytes):
    // every connection that ends passes through here, thousands at once when a change answers every long poll.
    buf.clear();
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        auto [rec, n] = co_await wire.socket().async_read_some(buf.prepare(beast::read_size(buf, kLingerPiece)),
                                                               asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        dropped += n;
    }
    wire.expires_never();
    wire.socket().close(ec);
}

// A JSON body read whole, in a frame of its own so that a connection waiting in its handler does not
// carry a body parser. `refused`: the answer instead of the route's; `broken`: close without one.
struct JsonRead {
    std::string body;
    std::optional<Answer> refused;
    bool broken = false;
};

asio::awaitable<JsonRead> read_json(Wire& wire, std::chrono::milliseconds limit, beast::flat_buffer& buf,
                                    bhttp::request_parser<bhttp::empty_body>& hp, boost::optional<std::uint64_t> length,
                                    bool expect_continue) {
    JsonRead out;
    auto refuse = [&](unsigned status, std::string text) {
        out.refused = text_answer(status, std::move(text));
        out.refused->close = true;
    };
    if (length && *length > kJsonLimit) {
        refuse(413, "Failed to buffer the request body: length limit exceeded");
        co_return out;
    }
    if (expect_continue) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        auto [cec, cn] = co_await bhttp::async_write(wire.socket(), cont, asio::as_tuple(asio::use_awaitable));
        if (cec) {
            out.broken = true;
            co_return out;
        }
    }
    // As for a streamed body: room for whole reads, or a batch of reports comes in crumbs.
    buf.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(kBodyRead), kBodyRead)));
    bhttp::request_parser<bhttp::string_body> bp{std::move(hp)};
    bp.body_limit(kJsonLimit);
    BodyStream stream(wire, limit);
    auto [bec, bn] = co_await bhttp::async_read(stream, buf, bp, asio::as_tuple(asio::use_awaitable));
    wire.expires_never();
    if (wire.timed_out()) {
        out.broken = true;
    } else if (bec == bhttp::error::body_limit) {
        refuse(413, "Failed to buffer the request body: length limit exceeded");
    } else if (bec) {
        refuse(400, "Failed to buffer the request body: " + bec.message());
    } else {
        out.body = std::move(bp.get().body());
    }
    co_return out;
}

// Reads and drops a body the route does not take (at most kDrainLimit); answers whether it was read whole.
asio::awaitable<bool> drain(Wire& wire, std::chrono::milliseconds limit, beast::flat_buffer& buf,
                            bhttp::request_parser<bhttp::empty_body>& hp) {
    bhttp::request_parser<bhttp::string_body> dp{std::move(hp)};
    dp.body_limit(kDrainLimit);
    BodyStream stream(wire, limit);
    auto [dec, dn] = co_await bhttp::async_read(stream, buf, dp, asio::as_tuple(asio::use_awaitable));
    wire.expires_never();
    co_return !dec;
}

// Whether the body's framing is one this server reads: no Transfer-Encoding, or exactly one coding,
// `chunked`. Any other is read by the parser as no body at all, which would serve the body as the next
// request.
bool framing_ok(const bhttp::fields& fields) {
    bool chunked = false;
    for (auto [it, end] = fields.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
        std::string_view rest = it->value();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
                coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
                coding.remove_suffix(1);
            if (coding.empty()) continue;
            if (chunked || !beast::iequals(coding, "chunked")) return false;
            chunked = true;
        }
        if (!chunked) return false;
    }
    return true;
}

// One request as read off the wire, checked and, where the route takes one, with its body read: either its
// answer, or its handler's call, which the connection awaits. It keeps nothing of the request itself, so a
// connection that waits in its handler (a long poll) holds the handler's frame and this, not the parser,
// the header fields and the route's inputs.
struct Exchange {
    // Close the connection now, without an answer (the peer left, or was answered and refused already).
    bool stop = false;
    // The peer went away or the limit closed the socket: nothing is left to linger for.
    bool gone = false;
    bool keep = false;
    bool head = false;
    bool may_continue = true;
    // The handler, run by awaiting it; not valid when `answer` is the answer already.
    asio::awaitable<Answer> pending;
    Answer answer;
    // A body the handler reads itself; what it leaves is settled after its answer.
    std::shared_ptr<WireBody> body;
};

asio::awaitable<Exchange> read_exchange(Wire& wire, beast::flat_buffer& buf, const Router& router,
                                        ConnectionLimits limits) {
    auto& stream = wire.socket();
    Exchange ex;
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.body_limit(boost::none);
    hp.header_limit(kHeaderLimit);
    // A header that is here whole (the usual case: one read brings it) is parsed at once, as Beast's read
    // would parse it, without the read operation and the posted completion that costs.
    boost::system::error_code ec = bhttp::error::need_more;
    if (buf.size() > 0) {
        ec = {};
        buf.consume(hp.put(buf.data(), ec));
        if (!ec && !hp.is_header_done()) ec = bhttp::error::need_more;
    }
    if (ec == bhttp::error::need_more) {
        wire.expires_after(limits.header);
        std::tie(ec, std::ignore) =
            co_await bhttp::async_read_header(stream, buf, hp, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
        ex.stop = true;
        ex.gone = peer_left(ec) || wire.timed_out();
        // Past the time limit the socket is closed already: there is no one to answer.
        if (ec == bhttp::error::header_limit) {
            co_await write_and_close(stream, 431);
        } else if (!peer_left(ec) && !wire.timed_out()) {
            co_await write_and_close(stream, 400);
        }
        co_return ex;
    }
    // The handler's own wait and the answer take as long as they take; a body is read under its own limit.
    wire.expires_never();
    auto& head = hp.get();
    if (!framing_ok(head)) {
        ex.stop = true;
        co_await write_and_close(stream, 501);
        co_return ex;
    }
    if (head.version() == 11 && head.count(bhttp::field::host) != 1) {
        ex.stop = true;
        co_await write_and_close(stream, 400);
        co_return ex;
    }
    Request req;
    req.method = head.method();
    req.target = std::string(head.target());
    ex.keep = head.keep_alive();
    ex.head = req.method == bhttp::verb::head;
    // The parser reads a body without its header's fields, so they move rather than copy.
    req.headers = std::move(static_cast<bhttp::fields&>(hp.get()));
    const auto length = hp.content_length();
    const bool has_body = length ? *length > 0 : hp.chunked();
    const auto expect = req.headers.find(bhttp::field::expect);
    const bool expect_continue = expect != req.headers.end() && beast::iequals(expect->value(), "100-continue");

    auto prepared = router.prepare(req);
    auto* p = std::get_if<Router::Prepared>(&prepared);
    if (!p) {
        // Answered before any handler (a refusal, the web app, a 405): the body it announced is never read,
        // so a client that holds it back holds nothing up; the connection closes after the answer.
        ex.answer = std::move(std::get<Answer>(prepared));
        if (has_body) ex.may_continue = false;
        if (buf.size() == 0) buf.shrink_to_fit();
    } else if (p->streams_body) {
        ex.body = std::make_shared<WireBody>(wire, limits.body, buf, std::move(hp), expect_continue);
        p->call.reader = ex.body;
        ex.pending = router.start(std::move(*p), std::string{});
    } else if (p->wants_body) {
        auto read = co_await read_json(wire, limits.body, buf, hp, length, expect_continue);
        if (read.broken) {
            ex.stop = true;
        } else if (read.refused) {
            ex.answer = std::move(*read.refused);
        } else {
            ex.pending = router.start(std::move(*p), std::move(read.body));
        }
    } else {
        // A body the route does not take is drained before the answer, or the connection closes.
        if (has_body) {
            if (expect_continue || (length && *length > kDrainLimit)) {
                ex.may_continue = false;
            } else {
                ex.may_continue = co_await drain(wire, limits.body, buf, hp);
                if (wire.timed_out()) {
                    ex.stop = true;
                    co_return ex;
                }
            }
        }
        // A connection that waits in its handler (a long poll) keeps no read buffer meanwhile.
        if (buf.size() == 0) buf.shrink_to_fit();
        ex.pending = router.start(std::move(*p), std::string{});
    }
    co_return ex;
}

// The fewest descriptors kept back from the connections for the engine's own work.
constexpr std::size_t kReserveFloor = 64;

// The connections a server may hold at once: the soft descriptor limit less an eighth of it (at least 64,
// at most half) for the engine's own work, which opens files, pipes and child processes' descriptors while
// the connections are held.
std::size_t connection_cap(std::size_t asked) {
    if (asked) return asked;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const auto limit = static_cast<std::size_t>(r.rlim_cur);
    const auto reserve = std::min(std::max(limit / 8, kReserveFloor), limit / 2);
    return std::max<std::size_t>(limit - reserve, 1);
}

// The count of open connections, shared by the listener and every connection. The listener waits at the cap
// for a connection to end. Memory the connections of a burst held goes back to the system as their count
// falls back: thousands of connections leave their frames and buffers freed in every thread's arena, where
// the allocator would keep them.
class Gate {
public:
    Gate(asio::any_io_executor ex, std::size_t cap, asio::thread_pool& pool) : cap_(cap), pool_(pool), room_(ex, 1) {}

    // Only the listener counts connections in, so room it sees stays until it takes it.
    bool full() const { return open_.load(std::memory_order_acquire) >= cap_; }
    // Returns when a connection has ended since the gate was last full (perhaps at once).
    asio::awaitable<void> wait_room() { co_await room_.async_receive(asio::as_tuple(asio::use_awaitable)); }

    void enter() {
        const auto now = open_.fetch_add(1, std::memory_order_acq_rel) + 1;
        auto high = mark_.load(std::memory_order_relaxed);
        while (now > high && !mark_.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
        }
    }

    // A connection ended: from any thread.
    void leave() {
        const auto left = open_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left + 1 >= cap_) room_.try_send(boost::system::error_code{});
        // Fallen to an eighth of a high mark: memory goes back once the burst of closes is over.
        auto high = mark_.load(std::memory_order_relaxed);
        if (high >= kTrimMark && left <= high / 8 && mark_.compare_exchange_strong(high, left)) give_back();
    }

private:
    static constexpr std::size_t kTrimMark = 512;
    // The trim takes the allocator's locks in turn while it walks the heap: not while connections still close.
    static constexpr auto kTrimDelay = std::chrono::seconds(1);

    void give_back() {
#if defined(__GLIBC__)
        // Timed on the io context: a timer of the pool's own would give the pool a reactor, with descriptors.
        auto timer = std::make_shared<asio::steady_timer>(room_.get_executor(), kTrimDelay);
        timer->async_wait(
            [timer, &pool = pool_](boost::system::error_code) { asio::post(pool, [] { ::malloc_trim(0); }); });
#endif
    }

    const std::size_t cap_;
    asio::thread_pool& pool_;
    std::atomic<std::size_t> open_{0};
    // The count since memory was last given back, at its highest.
    std::atomic<std::size_t> mark_{0};
    // Wakes the listener waiting at the cap; one stored wake-up, after which it counts again.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> room_;
};

// Counts the connection out of its gate however the session ends.
struct Admitted {
    std::shared_ptr<Gate> gate;
    explicit Admitted(std::shared_ptr<Gate> g) : gate(std::move(g)) { gate->enter(); }
    Admitted(Admitted&& o) noexcept : gate(std::move(o.gate)) {}
    Admitted& operator=(Admitted&&) = delete;
    Admitted(const Admitted&) = delete;
    ~Admitted() {
        if (gate) gate->leave();
    }
};

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router, ConnectionLimits limits,
                              [[maybe_unused]] Admitted admitted) {
    Wire wire(std::move(socket));
    beast::flat_buffer buf;
    auto& pool = router->engine()->pool();
    bool gone = false;
    for (bool first = true;; first = false) {
        // Between requests the idle limit runs until the next one's first byte; a pipelined request that is
        // already here starts the header limit at once. An idle connection waits here, in this frame only.
        if (!first && buf.size() == 0) {
            wire.expires_after(limits.idle);
            auto [iec, in] = co_await wire.socket().async_read_some(buf.prepare(beast::read_size(buf, kHeaderLimit)),
                                                                    asio::as_tuple(asio::use_awaitable));
            if (iec) {
                gone = true;
                break;
            }
            buf.commit(in);
        }
        auto ex = co_await read_exchange(wire, buf, *router, limits);
        if (ex.stop) {
            gone = ex.gone;
            break;
        }
        if (ex.pending.valid()) {
            try {
                ex.answer = co_await std::move(ex.pending);
            } catch (...) {
                report_escaped("an API handler", std::current_exception());
                ex.answer = handler_failed();
            }
        }
        if (ex.body) {
            bool settled = co_await ex.body->settle();
            ex.may_continue = settled;
            ex.body.reset();
        }
        // Named first: the answer and its arguments are not kept in this frame while it is written.
        auto writing = write_answer(wire.socket(), std::move(ex.answer), ex.keep && ex.may_continue, ex.head, pool);
        const bool again = co_await std::move(writing);
        if (!again) break;
    }
    // A peer that has gone (thousands at once when a burst of clients closes) has nothing left to read.
    if (gone) {
        boost::system::error_code ignored;
        wire.socket().close(ignored);
    } else {
        co_await close(wire, buf);
    }
}

}  // namespace

Result<tcp::acceptor> bind(asio::any_io_executor ex, std::uint16_t port) {
    tcp::acceptor a(ex);
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::os(ec.value()).context("cannot listen on 127.0.0.1:" + std::to_string(port)));
    return a;
}

// What one turn of the listener took off its backlog, and why it stopped.
struct Taken {
    std::vector<std::pair<tcp::socket, Admitted>> sockets;
    boost::system::error_code ec;
};

asio::awaitable<Error> serve(tcp::acceptor listener, EnginePtr engine, ConnectionLimits limits) {
    auto router = std::make_shared<const Router>(engine);
    auto& pool = engine->pool();
    auto gate = std::make_shared<Gate>(listener.get_executor(), connection_cap(limits.connections), pool);
    boost::system::error_code nb;
    listener.non_blocking(true, nb);
    // Whether the backlog may hold a connection: the reactor reports a listener ready only when a new one
    // comes, so it is waited for only once a turn has found the backlog empty.
    bool maybe_waiting = true;
    const auto protocol = listener.local_endpoint().protocol();
    for (;;) {
        if (gate->full()) {
            co_await gate->wait_room();
            continue;
        }
        if (!maybe_waiting) {
            auto [wec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return Error(wec.message()).context("accepting connections");
        }
        // Everything waiting in the backlog is taken in one turn, not one turn through the scheduler per
        // connection: in a burst of connects a request would wait behind every accept of the burst. The
        // turn runs on the blocking pool because accepting registers each socket with the reactor, which
        // keeps that record for good: made on an io thread it would sit between the connections' frames
        // and keep the allocator from giving their memory back after a burst.
        auto take = [&listener, gate] {
            Taken t;
            while (t.sockets.size() < kAcceptBatch && !gate->full()) {
                Admitted admitted(gate);
                tcp::socket peer(listener.get_executor());
                listener.accept(peer, t.ec);
                if (t.ec) break;
                t.sockets.emplace_back(std::move(peer), std::move(admitted));
            }
            return t;
        };
        auto taken = co_await offload(pool, std::move(take));
        for (auto& [accepted, admitted] : taken.sockets) {
            // Moved onto a strand of its own here, for the same reason: made on the pool, the strand's state
            // would sit between the reactor's records. The reactor hands the record just given up to the
            // socket that takes the descriptor.
            boost::system::error_code rec;
            auto strand = asio::make_strand(listener.get_executor());
            const auto fd = accepted.release(rec);
            if (rec) continue;
            tcp::socket socket(strand);
            socket.assign(protocol, fd, rec);
            if (rec) {
                ::close(fd);
                continue;
            }
            socket.set_option(tcp::no_delay(true), rec);
            spawn(strand, session(std::move(socket), router, limits, std::move(admitted)), "an API connection");
        }
        const auto ec = taken.ec;
        const bool emptied = ec == asio::error::would_block || ec == asio::error::try_again;
        maybe_waiting = !emptied;
        if (!ec || emptied) continue;
        if (retry_accept(ec)) {
            asio::steady_timer pause(listener.get_executor(), kAcceptPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        co_return Error(ec.message()).context("accepting connections");
    }
}

}  // namespace tarnwell::api
