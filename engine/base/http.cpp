#include "base/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>

#include "base/async.hpp"

namespace tarnwell::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void global_init() {
    // Thread-safe in this libcurl build, but once is enough.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Answer {
    std::string body;
    bool too_large = false;
};

// Answering fewer bytes than given makes curl end the transfer with CURLE_WRITE_ERROR.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t n = size * count;
    if (n > kMaxAnswer - answer->body.size()) {
        answer->too_large = true;
        return 0;
    }
    answer->body.append(data, n);
    return n;
}

bool starts_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    return url.size() >= kScheme.size() && strncasecmp(url.data(), kScheme.data(), kScheme.size()) == 0;
}

std::string duration_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + "s";
    return std::to_string(t.count()) + "ms";
}

Failure failure_of(CURLcode code, std::chrono::milliseconds timeout) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return {FailureKind::timed_out, "timed out after " + duration_text(timeout)};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return {FailureKind::connect, std::string("could not connect (") + curl_easy_strerror(code) + ")"};
        default:
            return {FailureKind::other, std::string("request failed (") + curl_easy_strerror(code) + ")"};
    }
}

// Header lines must not be able to start a second header.
bool header_safe(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string reason_phrase(int status) {
    namespace bh = boost::beast::http;
    if (status < 100 || status > 999) return "";
    auto text = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(status)));
    if (text == "<unknown-status>") return "";
    return std::string(text);
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
}

std::string escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Request& Request::header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Request& Request::json(std::string body) {
    body_ = std::move(body);
    has_body_ = true;
    return header("Content-Type", "application/json");
}

Request& Request::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

std::chrono::milliseconds Request::timeout() const {
    return timeout_ ? *timeout_ : client_->timeout();
}

asio::awaitable<Outcome> Request::send() && {
    return client_->send(std::move(*this));
}

// libcurl is set up by the first request, not here: its set-up initialises the TLS library (about 2 MiB
// that stay resident), and an engine that never makes a request should not carry it.
Client::Client(asio::thread_pool& pool, std::chrono::milliseconds timeout) : pool_(&pool), timeout_(timeout) {}

asio::awaitable<Outcome> Client::send(Request req) const {
    auto task = [this, req = std::move(req)] { return perform(req); };
    co_return co_await offload(*pool_, std::move(task));
}

Outcome Client::perform(const Request& req) const {
    global_init();
    Easy h(curl_easy_init());
    if (!h) return std::unexpected(Failure{FailureKind::other, "request failed (the HTTP client could not start)"});
    CURL* c = h.get();

    List headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& [name, value] : req.headers()) {
        if (!header_safe(name) || !header_safe(value) || name.empty())
            return std::unexpected(Failure{FailureKind::other, "request failed (a header holds a line break)"});
        if (!add_header(name + ": " + value))
            return std::unexpected(Failure{FailureKind::other, "request failed (out of memory)"});
    }
    // Without this, curl waits for "100 Continue" before sending bodies above 1 KiB.
    if (req.has_body() && !add_header("Expect:"))
        return std::unexpected(Failure{FailureKind::other, "request failed (out of memory)"});

    const auto limit = req.timeout();
    Answer answer;
    // CURLOPT_VERBOSE and a debug callback stay off: both would print the Authorization header.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, req.url().c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    // Refused before the transfer when the answer announces its length; append_body bounds the rest.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswer));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A proxy from the environment (http_proxy, ALL_PROXY) would receive a plain-http request in the clear,
    // sign-in secrets included; only https, whose proxy sees a tunnel, may go through one.
    if (!starts_https(req.url())) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

    if (req.method() == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method() == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method().c_str());
    }
    if (req.has_body() || req.method() == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body().data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body().size()));
    }

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && answer.too_large))
        return std::unexpected(Failure{FailureKind::other, "request failed (the answer is larger than 16 MiB)"});
    if (code != CURLE_OK) return std::unexpected(failure_of(code, limit));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(answer.body)};
}

}  // namespace tarnwell::http
