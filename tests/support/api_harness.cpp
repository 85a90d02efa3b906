/*
 * Drives a real engine over HTTP from within a test. serve writes a project file and hands over to
 * serve_written, which opens the engine, binds a port, starts the accept loop on the runtime's
 * strand and stores a token for each scope. After that, call turns a scope name into a bearer
 * header and goes through curl_request, while raw_exchange talks to the socket directly. Until
 * serve_written has run, port is 0 and tokens is empty.
 */
#include "support/api_harness.hpp"

namespace tarnwell::testing {

Reply curl_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                   const std::optional<std::string>& body) {
    Reply r;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes only the method word. Without NOBODY, curl would wait for the body a
    // HEAD reply announces but never carries.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (body) {
        // curl keeps this pointer without copying, so the body must outlive the perform call. The
        // explicit size lets bytes after a NUL be sent too.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic C function
    // needs. Returning anything but s * n would make curl abort the transfer.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
            auto* reply = static_cast<Reply*>(ud);
            std::string line(p, s * n);
            reply->head += line;
            // "Content-Type: text/html\r\n" is stored as "content-type" with "text/html". The
            // blank end line has no colon and goes into head only.
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' '))
                    value.erase(0, 1);
                while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                    value.pop_back();
                reply->headers.emplace(name, value);
            }
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    // Only a failed transfer sets error; a 404 is a normal reply with its status.
    if (auto rc = curl_easy_perform(c); rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    timeval tv{60, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code wec;
    boost::asio::write(s, boost::asio::buffer(bytes), wec);  // the server may answer and stop reading early
    std::string out;
    char buf[65536];
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(boost::asio::buffer(buf), ec);
        // The server's close arrives as an error with n at 0, so appending first loses nothing.
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

void ApiHarness::serve(const std::string& jobs_yaml) {
    write_project("demo.yml", project_yaml("demo", repo().origin_url(), jobs_yaml));
    serve_written();
}

void ApiHarness::serve_written() {
    // The options are moved away here, so a test sets them before this call.
    open(std::move(open_options));
    auto listener = api::bind(runtime.executor(), 0);
    ASSERT_OK(listener);
    port = listener->local_endpoint().port();
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while the lambda object itself is gone after this statement.
    spawn(
        runtime.strand(),
        [](boost::asio::ip::tcp::acceptor l, std::shared_ptr<engine::Engine> e,
           api::ConnectionLimits limits) -> boost::asio::awaitable<void> {
            co_await api::serve(std::move(l), std::move(e), limits);
        }(std::move(*listener), engine, connection_limits),
        "the test server");
    for (std::string scope : {"view", "operate", "admin", "notify", "agent"}) {
        auto made = engine->create_token(scope + " token", scope, {"mac"});
        ASSERT_OK(made);
        tokens[scope] = made->second;
        token_ids[scope] = made->first.id;
    }
}

Reply ApiHarness::call(const std::string& method, const std::string& path, const std::string& scope,
                       const std::optional<std::string>& json_body, std::vector<std::string> headers) {
    // A scope without a token makes at() throw instead of sending an unauthenticated request.
    if (!scope.empty()) headers.push_back("Authorization: Bearer " + tokens.at(scope));
    if (json_body) headers.push_back("Content-Type: application/json");
    return curl_request(method, url(path), headers, json_body);
}

}  // namespace tarnwell::testing
