// A real engine serving its HTTP API on 127.0.0.1 (a free port), with libcurl as an independent client
// and a raw socket for requests no well-behaved client sends. Header-only: the support library is
// linked before the engine's libraries.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/async.hpp"
#include "support/engine_fixture.hpp"
#include "support/ok.hpp"

namespace tarnwell::testing {

struct Reply {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string head;                                 // the header block as received
    std::string error;                                // curl's failure, when it failed

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Answers one request through libcurl. `headers` are "Name: value" lines; a HEAD request reads no body.
inline Reply curl_request(const std::string& method, const std::string& url,
                          const std::vector<std::string>& headers = {},
                          const std::optional<std::string>& body = std::nullopt) {
    Reply r;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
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
    if (auto rc = curl_easy_perform(c); rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
}

// Sends bytes on a fresh connection and reads until the server closes it (or a minute passes).
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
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
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

class ApiHarness : public EngineFixture {
public:
    // Opens the engine with one project ("demo", pipeline "ci" with one job), binds port 0 and serves.
    void serve(const std::string& jobs_yaml = "    - id: build\n      steps: [\"true\"]\n") {
        write_project("demo.yml", project_yaml("demo", repo().origin_url(), jobs_yaml));
        serve_written();
    }

    // serve() with the project files already written: a token of each scope in `tokens`.
    void serve_written() {
        open(std::move(open_options));
        auto listener = api::bind(runtime.executor(), 0);
        ASSERT_OK(listener);
        port = listener->local_endpoint().port();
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

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // One request with the token of that scope ("" for none).
    Reply call(const std::string& method, const std::string& path, const std::string& scope = "admin",
               const std::optional<std::string>& json_body = std::nullopt, std::vector<std::string> headers = {}) {
        if (!scope.empty()) headers.push_back("Authorization: Bearer " + tokens.at(scope));
        if (json_body) headers.push_back("Content-Type: application/json");
        return curl_request(method, url(path), headers, json_body);
    }

    // Runs a handler coroutine on the engine's runtime and waits for it.
    api::Answer answer(boost::asio::awaitable<api::Answer> aw) { return run(std::move(aw)); }

    // What serve() opens the engine with (the stand-in tools, shorter waits, hooks).
    engine::Options open_options;
    // What serve() serves connections with.
    api::ConnectionLimits connection_limits;
    std::uint16_t port = 0;
    std::map<std::string, std::string> tokens;
    std::map<std::string, std::int64_t> token_ids;
};

}  // namespace tarnwell::testing
