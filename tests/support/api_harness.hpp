// A real engine serving its HTTP API on 127.0.0.1 (a free port), with libcurl as an independent client
// and a raw socket for requests no well-behaved client sends.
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
Reply curl_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                   const std::optional<std::string>& body = std::nullopt);

// Sends bytes on a fresh connection and reads until the server closes it (or a minute passes).
std::string raw_exchange(std::uint16_t port, const std::string& bytes);

class ApiHarness : public EngineFixture {
public:
    // Opens the engine with one project ("demo", pipeline "ci" with one job), binds port 0 and serves.
    void serve(const std::string& jobs_yaml = "    - id: build\n      steps: [\"true\"]\n");

    // serve() with the project files already written: a token of each scope in `tokens`.
    void serve_written();

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // One request with the token of that scope ("" for none).
    Reply call(const std::string& method, const std::string& path, const std::string& scope = "admin",
               const std::optional<std::string>& json_body = std::nullopt, std::vector<std::string> headers = {});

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
