/*
 * Puts an HTTP server on the loopback address under awkward traffic and collects what went wrong
 * as lines of text. run() opens the idle, endless, held and slow connections, trickles bytes from
 * a second thread while run_case() plays the malformed exchanges, then reads the kept connections
 * out in a fixed order. Verdicts rest on read_to_close(), which tells a close by the server from a
 * read time-out, and on statuses(), which picks the codes out of the raw bytes. HealthProbe works
 * apart from that, timing health_once() on its own thread.
 */
#include "support/hostile_http.hpp"

namespace tarnwell::testing::hostile {

int connect_to(std::uint16_t port, std::chrono::seconds read_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // When this limit passes, recv fails with EAGAIN, which read_to_close() reports as not closed.
    // A limit of zero would mean waiting without end.
    timeval tv{static_cast<time_t>(read_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Without this the kernel may hold back small writes and join them, and the slow clients'
    // single bytes would no longer go out one by one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A server that has already closed makes send fail with EPIPE here; without MSG_NOSIGNAL
        // the signal SIGPIPE would end the test process.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Received read_to_close(int fd) {
    Received r;
    char buf[65536];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // A server that closes while bytes it did not read are waiting causes a reset, so that
        // passes as closed; the EAGAIN of the read limit does not.
        r.closed = n == 0 || errno == ECONNRESET;
        return r;
    }
}

bool silent_and_open(int fd) {
    char c;
    // Peeking leaves an early answer in the socket for a later read. An answer gives 1 and a close
    // gives 0, so both come out false.
    auto n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::vector<int> statuses(std::string_view bytes) {
    std::vector<int> out;
    // The step of 9 is the length of the searched text: for "HTTP/1.1 200 OK" at offset 0 the code
    // is the three characters from offset 9. An answer cut off before its third digit is left out.
    for (std::size_t at = 0; (at = bytes.find("HTTP/1.1 ", at)) != std::string_view::npos; at += 9) {
        if (at + 12 <= bytes.size()) out.push_back(std::stoi(std::string(bytes.substr(at + 9, 3))));
    }
    return out;
}

// A pid of 0 means this process, whose count includes the descriptor the iterator itself holds on
// the folder. A folder that cannot be opened gives 0.
std::size_t open_descriptors(pid_t pid) {
    const std::filesystem::path dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : std::string("/proc/self/fd");
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

bool health_once(std::uint16_t port, double& ms) {
    const auto t0 = Clock::now();
    int fd = connect_to(port);
    if (fd < 0) return false;
    // Asking for the close lets read_to_close() return as soon as the answer is complete; on a
    // kept connection it could sit out the read limit.
    bool ok = send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto got = read_to_close(fd);
    ::close(fd);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto codes = statuses(got.bytes);
    return ok && got.closed && codes.size() == 1 && codes[0] == 200;
}

HealthProbe::HealthProbe(std::uint16_t port, std::chrono::milliseconds pause) : port_(port), pause_(pause) {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            double ms = 0;
            const auto at = Clock::now();
            const bool ok = health_once(port_, ms);
            {
                // Held for the bookkeeping alone, not for the request or the pause. Both vectors
                // grow together, because percentile_ms() pairs a duration with its start by index.
                std::lock_guard l(mu_);
                ++probes_;
                if (!ok) ++failures_;
                worst_ms_ = std::max(worst_ms_, ms);
                all_ms_.push_back(ms);
                started_.push_back(at);
            }
            std::this_thread::sleep_for(pause_);
        }
    });
}

// Waits for the probe under way and its pause. The joinable test lets the destructor call this
// again after an explicit stop.
void HealthProbe::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Reads the vectors without the lock, so call it after stop(). p is a fraction from 0 to 1.
double HealthProbe::percentile_ms(double p, Clock::time_point from, Clock::time_point to) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < all_ms_.size(); ++i) {
        if (started_[i] >= from && started_[i] < to) v.push_back(all_ms_[i]);
    }
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The rank is rounded down: with ten values and p = 0.5, 0.5 * 9 = 4.5 picks index 4, the
    // fifth smallest.
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string health_request() {
    return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::vector<Case> malformed_cases(const std::string& admin_token) {
    const std::string auth = "Authorization: Bearer " + admin_token + "\r\n";
    std::string many_fields = "GET /api/health HTTP/1.1\r\n";
    for (int i = 0; many_fields.size() < 70'000; ++i)
        many_fields += "X-Field-" + std::to_string(i) + ": value\r\n";
    many_fields += "\r\n";
    // Each list of answers is complete, and the close must follow it. Where a good health request
    // trails the bad one, a further 200 would show that the server read on after the error. With
    // Content-Length 3 the body is "abc", answered 200, and the rest is taken as a new request and
    // answered 400.
    return {
        {"a request line that is not one", "GARBAGE\r\n\r\n", {400}},
        {"a request line without a version", "GET /api/health\r\n\r\n", {400}},
        {"a header line without a colon", "GET /api/health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", {400}},
        {"a control byte in a header value", "GET /api/health HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", {400}},
        {"a Content-Length that is not a number", "GET /api/health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", {400}},
        {"two Content-Lengths", "GET /api/health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400}},
        {"one header line over the limit",
         "GET /api/health HTTP/1.1\r\nX-A: " + std::string(70'000, 'a') + "\r\n\r\n",
         {431}},
        {"a header block over the limit", many_fields, {431}},
        {"a body longer than its Content-Length",
         "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabcNOT A REQUEST\r\n\r\n",
         {200, 400}},
        {"a JSON body shorter than its Content-Length",
         "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
             "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{}",
         {400},
         true},
        // A coding other than plain chunked would leave the body to be read as the next request.
        {"a Transfer-Encoding that is not chunked",
         "POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + health_request(),
         {501}},
        {"chunked followed by another coding",
         "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
             "Content-Type: application/json\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + health_request(),
         {501}},
        {"a 1.1 request without Host", "GET /api/health HTTP/1.1\r\n\r\n" + health_request(), {400}},
        {"a 1.1 request with two Hosts",
         "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.2\r\n\r\n" + health_request(),
         {400}},
        {"pipelined requests with a bad one among them",
         health_request() + health_request() + "BAD REQUEST LINE\r\n\r\n" + health_request(),
         {200, 200, 400}},
        {"a pipelined request over the header limit",
         health_request() + "GET /api/health HTTP/1.1\r\nX-A: " + std::string(70'000, 'a') + "\r\n\r\n",
         {200, 431}},
    };
}

std::string run_case(std::uint16_t port, const Case& c) {
    int fd = connect_to(port);
    if (fd < 0) return c.name + ": cannot connect";
    // The result is ignored, since a server may refuse and close before it has taken all bytes;
    // the answer decides.
    send_all(fd, c.bytes);
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    auto got = read_to_close(fd);
    ::close(fd);
    if (!got.closed) return c.name + ": the server kept the connection open";
    if (statuses(got.bytes) != c.answers) return c.name + ": answered " + got.bytes.substr(0, 200);
    return "";
}

Outcome run(std::uint16_t port, const Plan& plan, const std::string& admin_token) {
    Outcome out;
    // Keeps its own start time between calls: each call records the stretch since the call before,
    // so the groups adjoin without gaps.
    auto group = [&, from = Clock::now()](std::string name) mutable {
        const auto now = Clock::now();
        out.groups.push_back({std::move(name), from, now});
        from = now;
    };
    std::vector<int> idle, slow, endless, refused, drained;
    for (int i = 0; i < plan.idle; ++i) {
        int fd = connect_to(port);
        if (fd < 0) {
            out.faults.push_back("idle connection " + std::to_string(i) + ": cannot connect");
            break;
        }
        idle.push_back(fd);
    }
    group("idle_connects");
    // Read limits past the server's own, which is what must end these.
    const auto past_limit =
        std::chrono::duration_cast<std::chrono::seconds>(plan.body_limit) + std::chrono::seconds(60);
    const std::string endless_head = "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                     admin_token +
                                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < plan.never_ending; ++i) {
        int fd = connect_to(port, past_limit);
        if (fd >= 0 && send_all(fd, endless_head))
            endless.push_back(fd);
        else
            out.faults.push_back("a never-ending body: cannot start");
    }
    const std::string refused_head =
        "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
        "1000\r\n\r\n";
    const std::string drained_head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
    for (int i = 0; i < plan.held_bodies; ++i) {
        // Two connections for each count, so held_bodies = 5 holds ten. Neither sends any of its
        // announced 1000 bytes.
        int a = connect_to(port, past_limit), b = connect_to(port, past_limit);
        if (a >= 0 && send_all(a, refused_head))
            refused.push_back(a);
        else
            out.faults.push_back("a held body: cannot start");
        if (b >= 0 && send_all(b, drained_head))
            drained.push_back(b);
        else
            out.faults.push_back("a held body: cannot start");
    }
    for (int i = 0; i < plan.slow; ++i) {
        int fd = connect_to(port);
        if (fd >= 0)
            slow.push_back(fd);
        else
            out.faults.push_back("slow client " + std::to_string(i) + ": cannot connect");
    }
    // The slow clients and the endless bodies trickle on a thread of their own while the malformed
    // exchanges run here.
    std::vector<std::string> trickle_faults;
    // Has a fault list of its own because the calling thread adds to out.faults meanwhile; the two
    // are merged after the join.
    std::thread trickle([&] {
        const std::string request = "GET /api/health HTTP/1.0\r\n\r\n";  // 1.0: the server closes after it
        for (char byte : request) {
            for (int fd : slow) {
                if (!send_all(fd, std::string_view(&byte, 1))) trickle_faults.push_back("slow client: cut off");
            }
            for (int fd : endless) {
                // A chunk of one blank: white space that JSON allows before a value, so the body
                // stays acceptable, and without a chunk of size zero it has no end.
                if (!send_all(fd, "1\r\n \r\n")) trickle_faults.push_back("a never-ending body: cut off");
            }
            std::this_thread::sleep_for(plan.pace);
        }
    });
    for (int round = 0; round < plan.malformed_rounds; ++round) {
        for (const auto& c : malformed_cases(admin_token)) {
            if (auto fault = run_case(port, c); !fault.empty()) out.faults.push_back(fault);
        }
    }
    trickle.join();
    group("slow_and_malformed");
    out.faults.insert(out.faults.end(), trickle_faults.begin(), trickle_faults.end());
    for (int fd : slow) {
        auto got = read_to_close(fd);
        // Though the request says 1.0, the status line has to say HTTP/1.1, the form that
        // statuses() looks for.
        if (!got.closed || statuses(got.bytes) != std::vector<int>{200})
            out.faults.push_back("slow client: answered " + got.bytes.substr(0, 100));
        ::close(fd);
    }
    // Checked before the bodies' limit can pass, and the header limit with it.
    for (int fd : idle) {
        if (silent_and_open(fd)) ++out.idle_open;
        ::close(fd);
    }
    group("closing_idle");
    // Refused before its handler: answered at once, the body it announced unread, and closed.
    for (int fd : refused) {
        auto got = read_to_close(fd);
        if (!got.closed || statuses(got.bytes) != std::vector<int>{401} ||
            got.bytes.find("\r\nConnection: close\r\n") == std::string::npos)
            out.faults.push_back("a refused held body: answered " + got.bytes.substr(0, 200));
        ::close(fd);
    }
    // A body the server reads that stopped coming (drained, or JSON that stopped): closed at the body limit,
    // with nothing to answer.
    for (auto* held : {&drained, &endless}) {
        // Read in turn, but their limits have been running side by side, so the wait is about one
        // body limit and not one for each connection.
        for (int fd : *held) {
            auto got = read_to_close(fd);
            if (!got.closed || !got.bytes.empty())
                out.faults.push_back(std::string(held == &drained ? "a held drained body" : "a stopped endless body") +
                                     (got.closed ? ": answered " + got.bytes.substr(0, 200) : ": still open"));
            ::close(fd);
        }
    }
    group("held_bodies");
    return out;
}

}  // namespace tarnwell::testing::hostile
