/*
 * Answers HTTP requests from scripted handlers inside the test process, and runs openssl as a
 * child process for the TLS case. One coroutine accepts connections and starts a serve() coroutine
 * for each; serve() reads a request, gets its reply from answer(), writes it and goes on while the
 * connection is kept. The routes, the fallback and the log are shared between the server's threads
 * and the test's, under one mutex that is released before a handler runs. SelfSignedServer makes a
 * certificate first and then learns its port from what the child prints.
 */
#include "support/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace tarnwell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string HttpRequest::path() const {
    return target.substr(0, target.find('?'));
}

std::string HttpRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // The sizes are compared first because strncasecmp looks at k.size() characters at most:
    // without that, "Host" would match a longer name starting with it.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;

    mutable std::mutex mu;  // guards routes, fallback and log
    std::map<std::pair<std::string, std::string>, Handler> routes;
    Handler fallback;
    std::vector<HttpRequest> log;

    HttpReply answer(const HttpRequest& req) {
        // The handler is copied out and called without the lock, so it may call back into the
        // server and several can run at once. State it captured by value starts afresh on each
        // call, and shared state needs its own guard.
        Handler h;
        {
            std::lock_guard l(mu);
            // Logged before the routing, so unmatched and hanging requests count too, and a client
            // holding its reply finds its request in the log.
            log.push_back(req);
            auto it = routes.find({req.method, req.path()});
            if (it != routes.end())
                h = it->second;
            else
                h = fallback;
        }
        if (!h) return HttpReply{404, "", "text/plain", {}};
        try {
            return h(req);
        } catch (const std::exception& e) {
            return HttpReply{500, e.what(), "text/plain", {}};
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Outlives the parser of a single request: bytes read past one request are the start of
        // the next.
        beast::flat_buffer buf;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(64u << 20);
            auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
            // A client's close and a request that does not parse both end here without an answer.
            if (ec) co_return;
            auto& msg = parser.get();
            HttpRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg)
                req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            req.body = msg.body();

            HttpReply reply = answer(req);
            if (reply.hang) {
                // This timer does not expire, and the suspended coroutine keeps the socket open
                // without occupying a thread.
                asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), msg.version()};
            if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
            for (const auto& [k, v] : reply.headers)
                res.set(k, v);
            res.body() = std::move(reply.body);
            res.keep_alive(msg.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            // A strand for each connection keeps its steps from running at the same time on two
            // threads. An exception out of serve() ends that connection and is dropped.
            asio::co_spawn(asio::make_strand(io), serve(std::move(socket)), [](std::exception_ptr) {});
        }
    }
};

// Port 0 lets the system pick a free one. Listening starts before the threads do, so an early
// client waits in the queue instead of being refused.
HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
    for (int i = 0; i < 3; ++i)
        impl_->threads.emplace_back([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
    // Stops the loop without waiting for open connections, but a handler already running has to
    // return before the join does.
    impl_->io.stop();
    for (auto& t : impl_->threads)
        t.join();
}

std::uint16_t HttpServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string HttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void HttpServer::on(std::string method, std::string path, HttpReply reply) {
    on(std::move(method), std::move(path), Handler([reply](const HttpRequest&) { return reply; }));
}

void HttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard l(impl_->mu);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::otherwise(Handler handler) {
    std::lock_guard l(impl_->mu);
    impl_->fallback = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard l(impl_->mu);
    return impl_->log;
}

std::size_t HttpServer::count(std::string_view method, std::string_view path) const {
    std::lock_guard l(impl_->mu);
    std::size_t n = 0;
    for (const auto& r : impl_->log)
        if (r.method == method && r.path() == path) ++n;
    return n;
}

void HttpServer::clear_log() {
    std::lock_guard l(impl_->mu);
    impl_->log.clear();
}

namespace {

std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Starts `openssl` with the arguments, its standard output to out_fd (or /dev/null when -1).
pid_t spawn_openssl(std::vector<std::string> args, int out_fd) {
    // Inserted before c_args() takes its pointers, which point into these strings and would go
    // stale.
    args.insert(args.begin(), "openssl");
    auto argv = c_args(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

SelfSignedServer::SelfSignedServer(const std::filesystem::path& dir) {
    using namespace std::chrono_literals;
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // Has to finish before the server starts, which reads both files.
    pid_t gen = spawn_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key, "-out", cert},
                              -1);
    if (gen < 0) return;
    ::waitpid(gen, nullptr, 0);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // The parent's own write end is closed right after, or the read below would not see the end
    // when openssl exits.
    pid_ = spawn_openssl({"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"}, out[1]);
    ::close(out[1]);
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    const std::regex accept_line("ACCEPT 127\\.0\\.0\\.1:([0-9]+)\n");
    std::string seen;
    std::smatch m;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The line feed in the pattern matters: output may arrive in pieces, and ":54" followed by
    // "321" and a line feed must give 54321, not 54. Each poll waits 200 ms at most, so the 20 s
    // deadline is checked in between.
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline && !std::regex_search(seen, m, accept_line)) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // The loop also ends at the deadline or when openssl exits, so the search is repeated, and
    // port_ stays 0 without a match.
    if (std::regex_search(seen, m, accept_line)) port_ = std::stoi(m[1]);
}

SelfSignedServer::~SelfSignedServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Changes the environment of the whole process, so call it before other threads read it.
void clear_proxy_env() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

}  // namespace tarnwell::testing
