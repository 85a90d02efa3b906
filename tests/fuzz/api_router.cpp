// Any request handed to the router of a real engine in memory, as the server hands one over: no crash and
// a well-formed answer. The engine has no projects; the fuzzer picks which token, if any, the request
// carries (there is no admin token, so no request changes the settings, the tokens or the keychain).
//
// Input: a byte choosing the token, a byte choosing the method, then the target, "Name: value" header
// lines, an empty line and the body.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/runtime.hpp"
#include "engine/engine.hpp"
#include "fuzz/fuzz.hpp"

using namespace tarnwell;
namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

namespace {

struct World {
    Runtime runtime{2, 2};
    std::shared_ptr<engine::Engine> engine;
    std::vector<std::string> tokens;  // "", then one of each scope

    World() {
        std::string tmpl = (fs::temp_directory_path() / "tw-fuzz-router-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        const fs::path dir(tmpl);
        const fs::path data = dir / "data";
        fs::create_directories(data / "projects");
        std::ofstream(data / "config.yml") << "min_free_gb: 0\n";
        // A login shell that prints a fixed environment, so opening spawns nothing slow.
        std::ofstream(dir / "env") << "PATH=/usr/bin:/bin" << '\0' << "HOME=" << dir.string() << '\0';
        std::ofstream(dir / "shell") << "#!/bin/sh\nexec cat '" << (dir / "env").string() << "'\n";
        fs::permissions(dir / "shell", fs::perms::owner_all);
        ::setenv("TARNWELL_SECRETS_FILE", (dir / "secrets.json").c_str(), 1);
        ::unsetenv("TARNWELL_INFISICAL_FILE");
        std::ofstream(dir / "secrets.json") << "{}";

        engine::Options o;
        o.login.shell = (dir / "shell").string();
        o.claim_wait = std::chrono::milliseconds(0);
        auto opened = engine::Engine::open(data, runtime, std::move(o));
        if (!opened) fuzz::broken("the engine opens", opened.error().text());
        engine = *opened;
        runtime.start();
        tokens.push_back("");
        for (const char* scope : {"view", "operate", "notify", "agent"}) {
            auto made = engine->create_token(std::string(scope) + " token", scope, {"mac"});
            if (!made) fuzz::broken("a token is made", made.error().text());
            tokens.push_back(made->second);
        }
        tokens.push_back("not-a-token");
    }
};

World& world() {
    static World* w = new World();  // never destroyed: the engine's threads outlive the run's last input
    return *w;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What the server's parser lets through: a name of token characters, a value without controls but TAB.
bool header_ok(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) return false;
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return c == '\t' || static_cast<unsigned char>(c) >= 0x20; }) &&
           value.find('\x7f') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    static constexpr bhttp::verb kMethods[] = {bhttp::verb::get,     bhttp::verb::post, bhttp::verb::put,
                                               bhttp::verb::delete_, bhttp::verb::head, bhttp::verb::patch,
                                               bhttp::verb::options};
    api::Request req;
    const std::string& token = w.tokens[data[0] % w.tokens.size()];
    req.method = kMethods[data[1] % std::size(kMethods)];
    std::string_view rest = fuzz::text_of(data + 2, size - 2);

    auto line = [&]() {
        auto nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        return l;
    };
    req.target = std::string(line());
    if (req.target.empty() || req.target.find_first_of(std::string_view("\r\0 ", 3)) != std::string::npos) return 0;
    if (!token.empty()) req.headers.insert(bhttp::field::authorization, "Bearer " + token);
    while (!rest.empty()) {
        auto h = line();
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = h.substr(0, colon);
        auto value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (header_ok(name, value)) req.headers.insert(name, value);
    }
    req.body = std::string(rest);
    // The long polls wait as long as they are asked to, by design; a fuzzer must not ask.
    auto q = req.target.find('?');
    if (q != std::string::npos)
        for (const auto& [k, v] : api::parse_query(std::string_view(req.target).substr(q + 1)))
            if (k == "wait") return 0;

    const bool head = req.method == bhttp::verb::head;
    const api::Router router(w.engine);
    auto fut = boost::asio::co_spawn(w.runtime.strand(), router.handle(std::move(req)), boost::asio::use_future);
    const api::Answer a = fut.get();

    fuzz::check(a.status >= 100 && a.status <= 599, "an answer has a status", std::to_string(a.status));
    for (const auto& [name, value] : a.headers) {
        fuzz::check(!name.empty() && std::all_of(name.begin(), name.end(), token_char), "a header name is a token",
                    name);
        fuzz::check(api::header_value_ok(value), "a header value keeps the header block whole", name);
    }
    if (a.no_content) fuzz::check(a.body.empty() && !a.file, "an answer without content has no body");
    const std::string* type = a.header("Content-Type");
    if (type && type->starts_with("application/json") && !a.file && !head) {
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        fuzz::check(!j.is_discarded(), "a JSON answer is JSON", a.body);
        if (a.status >= 400)
            fuzz::check(j.is_object() && j.contains("error") && j["error"].is_string(), "a refusal says why in `error`",
                        a.body);
    }
    if (a.status == 405) fuzz::check(a.header("Allow") != nullptr, "a 405 names the methods allowed");
    return 0;
}
