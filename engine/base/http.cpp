#include "base/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>

#include "base/async.hpp"
#include "base/library.hpp"

namespace tarnwell::http {

namespace {

// The libcurl functions this client calls. The program does not link libcurl: it is opened by the first
// request, so an engine that makes none never maps it, nor the libraries it pulls in (about 4 MiB resident).
struct Curl {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

Result<Curl> open_curl(const std::string& soname) {
    auto lib = Library::open(soname);
    if (!lib) return std::unexpected(std::move(lib.error()));
    Curl curl{};
    decltype(&curl_global_init) global_init = nullptr;
    // Every function or none: a library without one of them is not the libcurl this client was built for.
    Status taken;
    auto take = [&]<class F>(const char* name, F*& slot) {
        if (!taken) return;
        auto fn = lib->function<F>(name);
        if (fn)
            slot = *fn;
        else
            taken = std::unexpected(std::move(fn.error()));
    };
    take("curl_global_init", global_init);
    take("curl_easy_init", curl.easy_init);
    take("curl_easy_cleanup", curl.easy_cleanup);
    take("curl_easy_setopt", curl.easy_setopt);
    take("curl_easy_perform", curl.easy_perform);
    take("curl_easy_getinfo", curl.easy_getinfo);
    take("curl_easy_strerror", curl.easy_strerror);
    take("curl_slist_append", curl.slist_append);
    take("curl_slist_free_all", curl.slist_free_all);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl could not set itself up");
    return curl;
}

// The libcurl of `soname`, opened and set up once per process; a failure is tried again by the next request.
Result<const Curl*> curl_of(const std::string& soname) {
    // Held while opening, so that libcurl's set-up runs once, before any handle exists.
    static std::mutex mutex;
    static std::map<std::string, Curl, std::less<>> opened;
    std::lock_guard lock(mutex);
    if (auto it = opened.find(soname); it != opened.end()) return &it->second;
    auto curl = open_curl(soname);
    if (!curl) return std::unexpected(std::move(curl.error()));
    return &opened.emplace(soname, *curl).first->second;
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

Failure failure_of(const Curl& curl, CURLcode code, std::chrono::milliseconds timeout) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return {FailureKind::timed_out, "timed out after " + duration_text(timeout)};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return {FailureKind::connect, std::string("could not connect (") + curl.easy_strerror(code) + ")"};
        default:
            return {FailureKind::other, std::string("request failed (") + curl.easy_strerror(code) + ")"};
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

// libcurl is opened and set up by the first request, not here: an engine that never makes a request should
// not carry it, nor the TLS library its set-up initialises.
Client::Client(asio::thread_pool& pool, std::chrono::milliseconds timeout, std::string library)
    : pool_(&pool), timeout_(timeout), library_(std::move(library)) {}

asio::awaitable<Outcome> Client::send(Request req) const {
    auto task = [this, req = std::move(req)] { return perform(req); };
    co_return co_await offload(*pool_, std::move(task));
}

Outcome Client::perform(const Request& req) const {
    auto opened = curl_of(library_);
    if (!opened)
        return std::unexpected(Failure{
            FailureKind::other, "request failed (the HTTP client could not be loaded: " + opened.error().text() + ")"});
    const Curl& curl = **opened;
    auto easy_cleanup = [&curl](CURL* h) { curl.easy_cleanup(h); };
    auto slist_free_all = [&curl](curl_slist* l) { curl.slist_free_all(l); };
    std::unique_ptr<CURL, decltype(easy_cleanup)> h(curl.easy_init(), easy_cleanup);
    if (!h) return std::unexpected(Failure{FailureKind::other, "request failed (the HTTP client could not start)"});
    CURL* c = h.get();

    std::unique_ptr<curl_slist, decltype(slist_free_all)> headers(nullptr, slist_free_all);
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl.slist_append(headers.get(), line.c_str());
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
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_URL, req.url().c_str());
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    // Refused before the transfer when the answer announces its length; append_body bounds the rest.
    curl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswer));
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // A proxy from the environment (http_proxy, ALL_PROXY) would receive a plain-http request in the clear,
    // sign-in secrets included; only https, whose proxy sees a tunnel, may go through one.
    if (!starts_https(req.url())) curl.easy_setopt(c, CURLOPT_NOPROXY, "*");

    if (req.method() == "GET") {
        curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method() == "POST") {
        curl.easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method().c_str());
    }
    if (req.has_body() || req.method() == "POST") {
        curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.body().data());
        curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body().size()));
    }

    CURLcode code = curl.easy_perform(c);
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && answer.too_large))
        return std::unexpected(Failure{FailureKind::other, "request failed (the answer is larger than 16 MiB)"});
    if (code != CURLE_OK) return std::unexpected(failure_of(curl, code, limit));
    long status = 0;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(answer.body)};
}

}  // namespace tarnwell::http
