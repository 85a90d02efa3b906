// The web app's fallback over a small table, and the table the build embeds into this engine.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "api/api.hpp"

namespace tarnwell::api {
namespace {

namespace bhttp = boost::beast::http;

// Answers are compared with this text as a whole, so a reordered directive or a changed space
// fails the table below. Inline code is allowed for styles only. There is no font-src, so fonts
// fall under default-src 'self', which leaves out data: URLs; the embedded test's checks on
// scripts and fonts rest on that.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// Every request through the router, so a path an API route takes can never reach the fallback.
Answer through_router(const Ui& ui, bhttp::verb method, const std::string& target) {
    // The first argument is null, which suits only requests that prepare() settles by itself; no
    // route is run here.
    const Router router(nullptr, ui);
    Request req;
    req.method = method;
    req.target = target;
    auto prepared = router.prepare(req);
    if (auto* a = std::get_if<Answer>(&prepared)) return *a;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty Answer goes back to the caller.
    ADD_FAILURE() << target << " was taken by a route";
    return {};
}

TEST(ApiUiFallback, PathsOverATable) {
    // Rows stand in path order because the lookup bisects: "assets/..." before "favicon.svg"
    // before "index.html". A new row has to keep that order.
    const UiEntry entries[] = {
        {"assets/index-1.js", "js", "", 0, 0},
        {"favicon.svg", "<svg/>", "", 0, 0},
        {"index.html", "<html>", "", 0, 0},
    };
    const Ui ui(entries);
    const std::string page = "text/html", immutable = "public, max-age=31536000, immutable";
    struct Case {
        bhttp::verb method;
        std::string target;
        unsigned status;
        std::string body, type, cache;  // cache "": a JSON refusal, without the page's headers
    };
    // Leading slashes collapse, a backslash counts as a slash and the query is dropped before the
    // lookup, so "//favicon.svg?x=1" finds "favicon.svg". A path not in the table gets the page,
    // even under assets/, and then with "no-cache" instead of the immutable lifetime. "/api" and
    // "/agent" alone are pages too, but anything below them is a JSON 404; "//api/x" shows that an
    // extra slash does not get round this.
    const Case cases[] = {
        {bhttp::verb::get, "/", 200, "<html>", page, "no-cache"},
        {bhttp::verb::get, "", 200, "<html>", page, "no-cache"},
        {bhttp::verb::get, "//favicon.svg", 200, "<svg/>", "image/svg+xml", "no-cache"},
        {bhttp::verb::get, "//favicon.svg?x=1", 200, "<svg/>", "image/svg+xml", "no-cache"},
        {bhttp::verb::get, "/assets/index-1.js?v=2", 200, "js", "text/javascript", immutable},
        {bhttp::verb::get, "/assets\\index-1.js", 200, "js", "text/javascript", immutable},
        {bhttp::verb::get, "/assets/missing.js", 200, "<html>", page, "no-cache"},
        {bhttp::verb::get, "/api", 200, "<html>", page, "no-cache"},
        {bhttp::verb::get, "/agent", 200, "<html>", page, "no-cache"},
        {bhttp::verb::get, "/runs/12", 200, "<html>", page, "no-cache"},
        {bhttp::verb::post, "/settings", 200, "<html>", page, "no-cache"},
        {bhttp::verb::get, "/api/nothing", 404, R"({"error":"no such route"})", "application/json", ""},
        {bhttp::verb::delete_, "/api/nothing/x", 404, R"({"error":"no such route"})", "application/json", ""},
        {bhttp::verb::get, "/agent/x", 404, R"({"error":"no such route"})", "application/json", ""},
        {bhttp::verb::get, "//api/x", 404, R"({"error":"no such route"})", "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(bhttp::to_string(c.method)) + " " + c.target);
        const Answer a = through_router(ui, c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        // Fatal, because the next line dereferences the header.
        ASSERT_TRUE(a.header("Content-Type"));
        EXPECT_EQ(*a.header("Content-Type"), c.type);
        if (c.cache.empty()) {
            EXPECT_FALSE(a.header("Content-Security-Policy"));
            continue;
        }
        const std::pair<std::string, std::string> fixed[] = {
            {"Cache-Control", c.cache},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
            {"Content-Security-Policy", kPolicy},
        };
        for (const auto& [name, value] : fixed) {
            // A missing header ends the whole test, not just this row, since the value is
            // dereferenced next.
            ASSERT_TRUE(a.header(name)) << name;
            EXPECT_EQ(*a.header(name), value) << name;
        }
    }
}

TEST(ApiUiFallback, AnEngineWithoutTheAppSaysSo) {
    // With an empty table there is no index.html to fall back to, so a page path such as
    // "/settings" gets the same 404 as a file path.
    const Ui none(std::span<const UiEntry>{});
    for (std::string target : {"/", "/index.html", "/assets/index-1.js", "/settings"}) {
        SCOPED_TRACE(target);
        const Answer a = static_file(none, target);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "the web app was not built into this engine (make ui)");
    }
}

#ifdef TW_UI_BUILT
// The table the build made: the twelve files under their hashed names (the run and settings pages are
// modules of their own), sorted for the bisection, and a page and style sheet that name exactly the files
// the table holds.
TEST(ApiUiEmbedded, TwelveSortedFilesThatNameEachOther) {
    const auto files = Ui::embedded().entries();
    ASSERT_EQ(files.size(), 12u);
    // The class contains the hyphen itself, so a hash such as "a-b_9" matches, and one shape could
    // take in more than one file; the count of hits below guards against that.
    const std::string hash = "-[A-Za-z0-9_-]+";
    // Positions matter: later checks read the style sheet at 0, the script at 1 and the six fonts
    // at 2 to 7.
    const std::vector<std::regex> shapes = {
        std::regex("assets/index" + hash + "\\.css"),
        std::regex("assets/index" + hash + "\\.js"),
        std::regex("assets/jetbrains-mono-cyrillic-ext-wght-normal" + hash + "\\.woff2"),
        std::regex("assets/jetbrains-mono-cyrillic-wght-normal" + hash + "\\.woff2"),
        std::regex("assets/jetbrains-mono-greek-wght-normal" + hash + "\\.woff2"),
        std::regex("assets/jetbrains-mono-latin-ext-wght-normal" + hash + "\\.woff2"),
        std::regex("assets/jetbrains-mono-latin-wght-normal" + hash + "\\.woff2"),
        std::regex("assets/jetbrains-mono-vietnamese-wght-normal" + hash + "\\.woff2"),
        std::regex("favicon\\.svg"),
        std::regex("index\\.html"),
        std::regex("assets/run" + hash + "\\.js"),
        std::regex("assets/settings" + hash + "\\.js"),
    };
    // Each shape names exactly one file; the hashes decide the order, so it is checked on its own.
    std::vector<std::string> named;
    for (const auto& shape : shapes) {
        std::vector<std::string> hits;
        for (const auto& f : files)
            if (std::regex_match(std::string(f.path), shape)) hits.emplace_back(f.path);
        // No hit means a missing file, two mean a stale or ambiguous one. No name fits two shapes,
        // so twelve shapes with one hit each account for all twelve files.
        ASSERT_EQ(hits.size(), 1u);
        named.push_back(hits[0]);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        if (i > 0) {
            // Strictly less, so a duplicate path fails as well as a wrong order.
            EXPECT_LT(files[i - 1].path, files[i].path);
        }
        EXPECT_FALSE(files[i].bytes.empty());
        // A SHA-256 digest is 32 bytes, 64 characters when written in hex.
        EXPECT_EQ(files[i].sha256.size(), 64u);
        // Compares addresses: the lookup must land on this very row, for the first and last rows
        // too, where a bisection most easily goes wrong.
        EXPECT_EQ(Ui::embedded().get(files[i].path), &files[i]);
    }

    // The dereferences rely on the shape loop above, which ends the test unless both files are in
    // the table.
    const std::string html(Ui::embedded().get("index.html")->bytes);
    const std::string css(Ui::embedded().get(named[0])->bytes);
    // The tag is matched letter for letter, so a different attribute order fails even if the page
    // would still load. The hashed name comes from the table, which ties page and script to the
    // same build.
    EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"./" + named[1] + "\">"), std::string::npos) << html;
    EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"./" + named[0] + "\">"), std::string::npos)
        << html;
    EXPECT_NE(html.find("href=\"./favicon.svg\""), std::string::npos) << html;
    // Only the page's own script, no inline one: the served policy would block it.
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    for (std::size_t i = 2; i < 8; ++i) {
        // Only the part after the last slash is searched for, so the folder prefix the style sheet
        // uses in its URLs does not matter.
        const std::string base = named[i].substr(named[i].rfind('/') + 1);
        EXPECT_NE(css.find(base), std::string::npos) << base;
    }
    // No font inlined into the style sheet: the policy refuses data: fonts.
    EXPECT_EQ(css.find("url(data:"), std::string::npos);

    const Answer root = static_file(Ui::embedded(), "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, html);
}
#else
TEST(ApiUiEmbedded, ConfiguredWithoutTheApp) {
    // The table must still exist in this configuration, just empty.
    EXPECT_TRUE(Ui::embedded().entries().empty());
    const Answer a = static_file(Ui::embedded(), "/");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "the web app was not built into this engine (make ui)");
}
#endif

}  // namespace
}  // namespace tarnwell::api
