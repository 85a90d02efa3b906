// An in-process HTTP/1.1 server on 127.0.0.1 (a free port) with scripted answers and a log of every
// request, run on threads of its own. It plays outside services (GitHub, the vault) in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::testing {

struct HttpRequest {
    std::string method;
    std::string target;                                        // as sent: the path and the query
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    std::string path() const;   // the target up to "?"
    std::string query() const;  // the target after "?", or ""
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Never answer: the connection is held open until the server stops (for time-outs).
    bool hang = false;
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Listening when the constructor returns. Handlers run on the server's threads, one request at a
    // time per connection, several connections at once.
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;

    // Routes match the method and the path exactly (the query is not looked at); a later route for
    // the same method and path replaces the earlier one.
    void on(std::string method, std::string path, HttpReply reply);
    void on(std::string method, std::string path, Handler handler);
    // Answers requests no route matches; by default 404 with an empty body.
    void otherwise(Handler handler);

    std::vector<HttpRequest> requests() const;
    // How many requests with that method and path came in.
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TLS server on 127.0.0.1 (a free port) with a fresh self-signed certificate for 127.0.0.1, which no
// system store trusts: openssl's own test server (the `openssl` program), answering any request with a page.
class SelfSignedServer {
public:
    // Makes the certificate in `dir` and waits until the server listens; port() is 0 when it did not start.
    explicit SelfSignedServer(const std::filesystem::path& dir);
    ~SelfSignedServer();
    SelfSignedServer(const SelfSignedServer&) = delete;
    SelfSignedServer& operator=(const SelfSignedServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int pid_ = -1;
    int port_ = 0;
};

// Drops the proxy variables libcurl reads, so requests to the in-process servers go straight there.
void clear_proxy_env();

}  // namespace tarnwell::testing
