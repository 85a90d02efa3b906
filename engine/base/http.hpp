// Outgoing HTTP(S) through libcurl, opened by the first request: one easy handle per request, performed on
// the blocking pool and awaited. TLS peer and host verification are always on, against the system's certificate store.
//
// Messages never carry the address, a header or a body: requests hold bearer tokens and client
// secrets, and addresses may hold credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"

namespace tarnwell::http {

namespace asio = boost::asio;

// What went wrong when no answer came back; callers word their brief reasons from it.
enum class FailureKind {
    timed_out,  // the client's time limit passed
    connect,    // name resolution, TCP connect or the TLS handshake (verification included) failed
    other,
};

struct Failure {
    FailureKind kind = FailureKind::other;
    // "timed out after 20s", "could not connect (...)" or "request failed (...)".
    std::string text;

    Error error() const { return Error(text); }
};

// The largest answer body a request takes; a longer one fails the request.
inline constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;

struct Response {
    int status = 0;
    std::string body;  // raw bytes as received

    bool success() const { return status >= 200 && status <= 299; }
};

using Outcome = std::expected<Response, Failure>;

// The standard reason phrase of a status code ("Not Found"), or "" for a code without one. HTTP/2 sends
// no reason phrase, so it never comes from the wire.
std::string reason_phrase(int status);
// The status as users read it: "404 Not Found", or the bare number for a code without a phrase.
std::string status_text(int status);

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (so "/" becomes "%2F"), for query values.
std::string escape(std::string_view text);

// The libcurl the client opens: its versioned name, so that another major version is never taken.
inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

class Client;

// One request, built up and then sent through the client that made it (which must outlive it).
class Request {
public:
    Request& header(std::string name, std::string value);
    // Sets the body and "Content-Type: application/json".
    Request& json(std::string body);
    // Bounds this request as a whole in place of the client's limit (a zero limit is no bound).
    Request& timeout(std::chrono::milliseconds limit);
    // The bound this request is sent with: its own, else the client's.
    std::chrono::milliseconds timeout() const;

    // Sends the request; see Client::send.
    asio::awaitable<Outcome> send() &&;

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    bool has_body() const { return has_body_; }

private:
    friend class Client;
    Request(const Client* client, std::string method, std::string url)
        : client_(client), method_(std::move(method)), url_(std::move(url)) {}

    const Client* client_;
    std::string method_;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    bool has_body_ = false;
    std::optional<std::chrono::milliseconds> timeout_;
};

class Client {
public:
    // `timeout` bounds each request as a whole (name resolution, connect, TLS, sending and the answer) unless
    // the request names its own; zero is no bound. The pool must outlive the client. `library` is the libcurl
    // to open; when it cannot be opened, every request fails with "request failed (the HTTP client could not
    // be loaded: <the loader's reason>)".
    Client(asio::thread_pool& pool, std::chrono::milliseconds timeout, std::string library = std::string(kCurlLibrary));

    Request request(std::string method, std::string url) const {
        return Request(this, std::move(method), std::move(url));
    }

    // Performs the request on the blocking pool; the caller resumes on its own executor. Only http and
    // https are spoken; redirects are not followed (a 3xx is the answer). Never retries. An answer body
    // above kMaxAnswer fails the request ("request failed (the answer is larger than 16 MiB)"). https
    // goes through the proxy the environment names, if any; plain http never goes through a proxy.
    asio::awaitable<Outcome> send(Request req) const;

    // The same on the calling thread.
    Outcome perform(const Request& req) const;

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    asio::thread_pool* pool_;
    std::chrono::milliseconds timeout_;
    std::string library_;
};

}  // namespace tarnwell::http
