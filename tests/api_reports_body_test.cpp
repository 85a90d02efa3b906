// The reports body's direct reader against the generic one (JSON reader, tree, typed reader): whatever the
// direct reader takes, the generic one takes too, with the same reports; whatever it leaves goes the generic
// way, so every refusal keeps its status and message. And the test agent's writer against nlohmann's.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.hpp"
#include "base/utf8.hpp"
#include "support/api_harness.hpp"
#include "support/reports.hpp"
#include "support/reports_writer.hpp"

namespace tarnwell::api {
namespace {

using runner::Report;
using testing::describe;

std::string describe(const std::vector<Report>& reports) {
    std::string out = "ok";
    for (const auto& r : reports)
        out += " | " + describe(r);
    return out;
}

// What the route answered before there was a direct reader: the reports, or the status and message.
std::string generic(std::string_view body) {
    auto root = doc::json::load(body);
    if (!root) return "400 Failed to parse the request body as JSON: " + root.error().text();
    ReportsBody out;
    if (auto s = decode(doc::Value(*root, doc::Dialect::json), out); !s)
        return "422 Failed to deserialize the JSON body into the target type: " + s.error().message();
    return describe(out.reports);
}

std::string direct(std::string_view body) {
    auto got = read_reports_body(body);
    return got ? describe(got->reports) : "not taken";
}

std::string reports(std::string_view items) {
    return "{\"reports\":[" + std::string(items) + "]}";
}
std::string one_log(std::string_view text_json) {
    return reports(R"({"k":"o","t":"log","text":)" + std::string(text_json) + "}");
}

enum class Want { ok, parse, type };

struct Case {
    std::string name, body;
    Want want;
    // Whether the direct reader must take it; the forms an agent sends all are.
    bool direct = false;
};

std::vector<Case> cases() {
    std::vector<Case> c = {
        {"empty batch", reports(""), Want::ok, true},
        {"the agent's log form", one_log(R"("hello\nworld")"), Want::ok, true},
        {"every kind",
         reports(R"({"t":"step","index":3,"name":"build"},{"t":"summary","text":"s"},{"t":"problem","text":"p"},)"
                 R"({"t":"label","text":"1.0"},{"t":"warning"},{"text":"x","k":"w","t":"log"})"),
         Want::ok, true},
        {"white space everywhere",
         " \t\r\n{ \"reports\" :\n[ { \"t\" : \"log\" , \"k\" : \"w\" , \"text\" : \"x\" } ,\r\n{\"t\":\"warning\"} ] "
         "} \n",
         Want::ok, true},
        {"short escapes", one_log(R"("q\" b\\ s\/ \b\f\n\r\t end")"), Want::ok, true},
        {"\\u escapes, both cases", one_log(R"("\u0041\u00e9\u20AC\u20ac\u0001\u001f\u007F")"), Want::ok, true},
        {"\\u0000 is a NUL byte", one_log(R"("a\u0000b")"), Want::ok, true},
        {"surrogate pair", one_log(R"("\ud83d\ude00 \uD83D\uDE00 \udbff\udfff \ud800\udc00")"), Want::ok, true},
        {"UTF-8 at every edge",
         one_log("\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
                 "\xF4\x8F\xBF\xBF\x7F\""),
         Want::ok, true},
        {"a log kind of two bytes", reports(R"({"t":"log","k":"é","text":""},{"t":"log","k":"\u00e9","text":""})"),
         Want::ok, true},
        {"index clamped to i64", reports(R"({"t":"step","index":9999999999999999999,"name":"x"})"), Want::ok, true},
        {"index 0", reports(R"({"t":"step","index":0,"name":""})"), Want::ok, true},
        {"extra fields",
         reports(R"({"t":"log","k":"o","text":"x","extra":"y","n":5,"b":true,"f":false,"z":null,"neg":-3})"), Want::ok,
         true},
        {"fields another kind reads are ignored, even twice or of any type",
         reports(R"({"t":"summary","text":"s","k":5,"index":"x","name":1,"k":false})"
                 R"(,{"t":"warning","text":"a","text":2},{"t":"step","index":1,"name":"n","text":null,"k":"ab"})"),
         Want::ok, true},
        {"extra members beside the reports", R"({"v":1,"reports":[{"t":"warning"}],"agent":"x"})", Want::ok, true},
        {"escaped keys", R"({"\u0072eports":[{"\u0074":"log","k":"o","te\u0078t":"x"}]})", Want::ok, true},

        // Taken by the generic reader; the direct one may leave them to it.
        {"nested extra field", reports(R"({"t":"log","k":"o","text":"x","meta":{"a":[1,2.5,{"b":null}]}})"), Want::ok},
        {"floating extra field", R"({"reports":[],"f":1.5e3})", Want::ok},
        {"index -0", reports(R"({"t":"step","index":-0,"name":"x"})"), Want::ok},
        {"index of u64's top", reports(R"({"t":"step","index":18446744073709551615,"name":"x"})"), Want::ok},
        {"byte order mark", "\xEF\xBB\xBF" + reports(""), Want::ok},

        // Not JSON: 400.
        {"empty body", "", Want::parse},
        {"blank body", " \n", Want::parse},
        {"trailing garbage", reports("") + "x", Want::parse},
        {"a second value", reports("") + "{}", Want::parse},
        {"trailing comma after the body", reports("") + ",", Want::parse},
        {"cut short", R"({"reports":[{"t":"log")", Want::parse},
        {"cut inside a string", R"({"reports":[{"t":"lo)", Want::parse},
        {"cut after a backslash", R"({"reports":[{"t":"log\)", Want::parse},
        {"raw tab in a string", one_log("\"a\tb\""), Want::parse},
        {"raw line feed in a string", one_log("\"a\nb\""), Want::parse},
        {"raw NUL in a string", one_log(std::string("\"a\0b\"", 5)), Want::parse},
        {"lone continuation byte", one_log("\"a\x80\""), Want::parse},
        {"overlong slash", one_log("\"\xC0\xAF\""), Want::parse},
        {"overlong three bytes", one_log("\"\xE0\x80\x80\""), Want::parse},
        {"encoded surrogate", one_log("\"\xED\xA0\x80\""), Want::parse},
        {"above U+10FFFF", one_log("\"\xF4\x90\x80\x80\""), Want::parse},
        {"F5 lead byte", one_log("\"\xF5\x80\x80\x80\""), Want::parse},
        {"FF byte", one_log("\"\xFF\""), Want::parse},
        {"sequence cut by the quote", one_log("\"\xE2\x82\""), Want::parse},
        {"invalid UTF-8 in a key", reports("{\"t\xC3\":\"warning\"}"), Want::parse},
        {"invalid UTF-8 in an ignored member", reports("{\"t\":\"warning\",\"x\":\"\xC3\"}"), Want::parse},
        {"unknown escape", one_log(R"("\x41")"), Want::parse},
        {"short \\u", one_log(R"("\u12")"), Want::parse},
        {"non-hex \\u", one_log(R"("\uZZZZ")"), Want::parse},
        {"lone high surrogate", one_log(R"("\ud83d")"), Want::parse},
        {"high surrogate then text", one_log(R"("\ud83dx")"), Want::parse},
        {"high surrogate then a non-surrogate", one_log(R"("\ud83d\u0041")"), Want::parse},
        {"two high surrogates", one_log(R"("\ud83d\ud83d")"), Want::parse},
        {"lone low surrogate", one_log(R"("\ude00")"), Want::parse},
        {"leading zero", reports(R"({"t":"step","index":01,"name":"x"})"), Want::parse},
        {"plus sign", reports(R"({"t":"step","index":+1,"name":"x"})"), Want::parse},
        {"bare minus", reports(R"({"t":"warning","x":-})"), Want::parse},
        {"no fraction digits", reports(R"({"t":"warning","x":1.})"), Want::parse},
        {"number too large", reports(R"({"t":"warning","x":1e400})"), Want::parse},
        {"broken literal", reports(R"({"t":"warning","x":tru})"), Want::parse},
        {"capital literal", reports(R"({"t":"warning","x":True})"), Want::parse},
        {"literal run on", reports(R"({"t":"warning","x":nullx})"), Want::parse},
        {"single quotes", reports(R"({'t':'warning'})"), Want::parse},
        {"trailing comma in the array", reports(R"({"t":"warning"},)"), Want::parse},
        {"trailing comma in a report", reports(R"({"t":"warning",})"), Want::parse},
        {"missing colon", reports(R"({"t" "warning"})"), Want::parse},
        {"missing comma", reports(R"({"t":"warning" "x":1})"), Want::parse},
        {"bare key", reports(R"({t:"warning"})"), Want::parse},
        {"nesting too deep", reports(R"({"t":"warning","x":)" + std::string(200, '[') + std::string(200, ']') + "}"),
         Want::parse},

        // JSON of the wrong shape: 422.
        {"no reports", "{}", Want::type},
        {"reports is a map", R"({"reports":{}})", Want::type},
        {"reports is null", R"({"reports":null})", Want::type},
        {"reports is a text", R"({"reports":"x"})", Want::type},
        {"reports twice", R"({"reports":[],"reports":[]})", Want::type},
        {"root array", "[]", Want::type},
        {"root text", R"("reports")", Want::type},
        {"root number", "5", Want::type},
        {"root null", "null", Want::type},
        {"a report that is a number", reports("5"), Want::type},
        {"a report that is an array", reports(R"(["log"])"), Want::type},
        {"no tag", reports(R"({"text":"x"})"), Want::type},
        {"tag is a number", reports(R"({"t":5})"), Want::type},
        {"tag is null", reports(R"({"t":null})"), Want::type},
        {"unknown tag", reports(R"({"t":"nope"})"), Want::type},
        {"tag in capitals", reports(R"({"t":"Log","k":"o","text":"x"})"), Want::type},
        {"tag twice", reports(R"({"t":"warning","t":"warning"})"), Want::type},
        {"log without k", reports(R"({"t":"log","text":"x"})"), Want::type},
        {"log without text", reports(R"({"t":"log","k":"o"})"), Want::type},
        {"empty k", reports(R"({"t":"log","k":"","text":"x"})"), Want::type},
        {"k of two characters", reports(R"({"t":"log","k":"ab","text":"x"})"), Want::type},
        {"k a tab", reports(R"({"t":"log","k":"\t","text":"x"})"), Want::type},
        {"k DEL", reports(R"({"t":"log","k":"\u007f","text":"x"})"), Want::type},
        {"k a C1 control", reports(R"({"t":"log","k":"\u0085","text":"x"})"), Want::type},
        {"k NUL", reports(R"({"t":"log","k":"\u0000","text":"x"})"), Want::type},
        {"k a number", reports(R"({"t":"log","k":1,"text":"x"})"), Want::type},
        {"text a number", reports(R"({"t":"log","k":"o","text":1})"), Want::type},
        {"text null", reports(R"({"t":"log","k":"o","text":null})"), Want::type},
        {"text an array", reports(R"({"t":"summary","text":["x"]})"), Want::type},
        {"text twice", reports(R"({"t":"log","k":"o","text":"a","text":"b"})"), Want::type},
        {"k twice", reports(R"({"t":"log","k":"o","k":"o","text":"a"})"), Want::type},
        {"step without index", reports(R"({"t":"step","name":"x"})"), Want::type},
        {"step without name", reports(R"({"t":"step","index":1})"), Want::type},
        {"negative index", reports(R"({"t":"step","index":-1,"name":"x"})"), Want::type},
        {"index a text", reports(R"({"t":"step","index":"1","name":"x"})"), Want::type},
        {"index a fraction", reports(R"({"t":"step","index":1.5,"name":"x"})"), Want::type},
        {"index with an exponent", reports(R"({"t":"step","index":1e2,"name":"x"})"), Want::type},
        {"index true", reports(R"({"t":"step","index":true,"name":"x"})"), Want::type},
        {"index beyond u64", reports(R"({"t":"step","index":18446744073709551616,"name":"x"})"), Want::type},
        {"index twice", reports(R"({"t":"step","index":1,"index":1,"name":"x"})"), Want::type},
        {"name a number", reports(R"({"t":"step","index":1,"name":2})"), Want::type},
        {"summary without text", reports(R"({"t":"summary"})"), Want::type},
        {"a bad report after good ones", reports(R"({"t":"warning"},{"t":"log","k":"o","text":"x"},{"t":"x"})"),
         Want::type},
    };
    // Escapes and multi-byte characters at every place within and across the eight-byte words a string is
    // scanned in.
    for (std::size_t at = 0; at < 17; ++at) {
        const std::string pad(at, 'a');
        c.push_back({"escapes after " + std::to_string(at) + " bytes",
                     one_log("\"" + pad + R"(\")" + pad + "\xC3\xA9" + pad + R"(\u00e9)" + pad + "\xF0\x9F\x98\x80" +
                             pad + R"(\\)" + pad + "\""),
                     Want::ok, true});
        c.push_back({"a raw control after " + std::to_string(at) + " bytes", one_log("\"" + pad + "\x1f" + pad + "\""),
                     Want::parse});
        c.push_back({"a broken sequence after " + std::to_string(at) + " bytes",
                     one_log("\"" + pad + "\xE2\x28\xA1" + pad + "\""), Want::parse});
    }
    return c;
}

TEST(ReportsBody, TakesOnlyWhatTheGenericReaderTakesAndReadsItAlike) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string want = generic(c.body);
        switch (c.want) {
            case Want::ok:
                EXPECT_TRUE(want.starts_with("ok")) << want;
                break;
            case Want::parse:
                EXPECT_TRUE(want.starts_with("400 ")) << want;
                break;
            case Want::type:
                EXPECT_TRUE(want.starts_with("422 ")) << want;
                break;
        }
        const std::string got = direct(c.body);
        if (c.direct) {
            EXPECT_NE(got, "not taken");
        }
        if (got != "not taken") {
            EXPECT_EQ(got, want);
        }
    }
}

// Every body one edit away from a few good ones: cut short, a byte dropped, a byte put in or replaced by
// one of the bytes that matter to JSON.
TEST(ReportsBody, OneEditAwayStillAgreesWithTheGenericReader) {
    const std::string seeds[] = {
        reports(R"({"index":0,"name":"build \"x\"","t":"step"},{"k":"o","t":"log","text":"a\nb\t\u00e9\ud83d\ude00 )"
                "\xC3\xA9\"},"
                R"({"t":"summary","text":""},{"t":"warning","n":-12,"z":null})"),
        R"( {"x":true, "reports" : [ {"t":"label","text":"1\/2"} ,{"t":"log","k":"w","text":"\\"}] } )",
    };
    const std::string bytes = std::string("\"\\{}[],: 0-9eE.atnu/\x01\x7f\x80\xBF\xC3\xED\xF0\xFF") + '\0';
    std::size_t taken = 0;
    for (const auto& seed : seeds) {
        ASSERT_EQ(direct(seed), generic(seed));
        std::vector<std::string> edits;
        for (std::size_t i = 0; i <= seed.size(); ++i) {
            edits.push_back(seed.substr(0, i));
            if (i < seed.size()) edits.push_back(seed.substr(0, i) + seed.substr(i + 1));
            for (char b : bytes) {
                edits.push_back(seed.substr(0, i) + b + seed.substr(i));
                if (i < seed.size()) edits.push_back(seed.substr(0, i) + b + seed.substr(i + 1));
            }
        }
        for (const auto& body : edits) {
            const std::string got = direct(body);
            if (got == "not taken") continue;
            ++taken;
            ASSERT_EQ(got, generic(body)) << body;
        }
    }
    // The edits that keep a body good in the plain form (a changed letter in a text, say) are read directly.
    EXPECT_GT(taken, 0u);
}

// Through the engine's server: what the direct reader leaves is answered as before, and what it takes goes
// on to the handler (here 404, for a job that is not the agent's).
TEST(ReportsBody, TheRouteAnswersAsTheGenericReaderDoes) {
    testing::ApiHarness h;
    h.serve();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto r = h.call("POST", "/agent/jobs/999/reports", "agent", c.body);
        const std::string want = generic(c.body);
        if (want.starts_with("ok")) {
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, R"({"error":"no such job"})");
        } else {
            EXPECT_EQ(std::to_string(r.status) + " " + r.body, want);
        }
    }
}

std::string describe(const engine::ReportBatch& b) {
    auto opt = [](const auto& v) {
        if (!v) return std::string("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
            return "'" + *v + "'";
        else
            return std::to_string(*v);
    };
    const auto& u = b.updates;
    return "lines '" + b.lines + "' step " + opt(u.step) + " summary " + opt(u.summary) + " problem " + opt(u.problem) +
           " label " + opt(u.label) + " warnings " + std::to_string(u.warnings) + (b.changed ? " changed" : "");
}

// The route's reader puts each body it takes into the log's form exactly as the reports the generic reader
// gives would be put there one by one: the same lines under the batch's stamp, the same fields.
TEST(ReportsBody, TheBatchReaderGivesTheLinesAndFieldsOfTheReports) {
    constexpr std::int64_t kStamp = 1'700'000'000'123;
    auto cs = cases();
    cs.push_back({"lines, problems and fields in order",
                  reports(R"({"k":"o","t":"log","text":"a\nb\u000ac\n"},{"t":"problem","text":"p1\np2"},)"
                          R"({"t":"step","index":2,"name":"n"},{"t":"problem","text":"second"},)"
                          R"({"t":"summary","text":"s1"},{"t":"summary","text":"s2"},{"t":"label","text":"l"},)"
                          R"({"t":"warning"},{"text":"late kind","t":"log","k":"w"},{"k":"e","t":"log","text":""})"),
                  Want::ok, true});
    std::size_t taken = 0;
    for (const auto& c : cs) {
        SCOPED_TRACE(c.name);
        auto got = read_reports_batch(c.body, kStamp);
        auto list = read_reports_body(c.body);
        EXPECT_EQ(got.has_value(), list.has_value());
        if (!got || !list) continue;
        ++taken;
        ASSERT_TRUE(got->batch);
        EXPECT_TRUE(got->reports.empty());
        engine::ReportBatch want(kStamp);
        for (auto& r : list->reports)
            want.add(std::move(r));
        EXPECT_EQ(describe(*got->batch), describe(want));
    }
    EXPECT_GT(taken, 20u);
}

// The agent's writer gives nlohmann's bytes for the same reports, and both readers read them back as sent.
TEST(ReportsWriter, WritesWhatNlohmannWritesAndReadsBack) {
    std::string every_ascii;
    for (int b = 1; b < 0x80; ++b)
        every_ascii += static_cast<char>(b);
    const std::vector<Report> sent = {
        Report::step(0, "build \"all\""),
        Report::log("o", every_ascii),
        Report::log("\xC3\xA9", std::string("nul \0 tab \t \xF0\x9F\x98\x80 \xE2\x82\xAC", 21)),
        Report::summary("a\\b"),
        Report::problem("line 1\nline 2"),
        Report::label(""),
        Report::warning(),
        Report::log("w", ""),
        Report::step(std::numeric_limits<std::int64_t>::max(), ""),
    };
    nlohmann::json items = nlohmann::json::array();
    testing::ReportsWriter w;
    for (const auto& r : sent) {
        w.add(r);
        static constexpr const char* kTags[] = {"log", "step", "summary", "problem", "label", "warning"};
        nlohmann::json j{{"t", kTags[static_cast<int>(r.kind)]}};
        if (r.kind == Report::Kind::log) j["k"] = r.log_kind;
        if (r.kind == Report::Kind::step) {
            j["index"] = r.index;
            j["name"] = r.text;
        } else if (r.kind != Report::Kind::warning) {
            j["text"] = r.text;
        }
        items.push_back(std::move(j));
    }
    const std::string body = w.take();
    EXPECT_EQ(body, nlohmann::json({{"reports", items}}).dump());
    EXPECT_EQ(direct(body), describe(sent));
    EXPECT_EQ(generic(body), describe(sent));
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.take(), R"({"reports":[]})");
}

TEST(ReportsWriter, JoinsLinesOfOneKindAndReplacesIllFormedBytes) {
    testing::ReportsWriter w;
    w.add_line("o", "first \"line\"");
    w.add_line("o", "second\tline");
    w.add_line("w", "a warning");
    w.add(Report::warning());
    w.add_line("w", "bad \xC3 byte \xED\xA0\x80 end");
    w.add_line("w", "");
    w.add_line("o", "\x01");
    const std::vector<Report> want = {
        Report::log("o", "first \"line\"\nsecond\tline"),
        Report::log("w", "a warning"),
        Report::warning(),
        Report::log("w", utf8::lossy("bad \xC3 byte \xED\xA0\x80 end") + "\n"),
        Report::log("o", "\x01"),
    };
    const std::string body = w.take();
    EXPECT_EQ(direct(body), describe(want)) << body;
    EXPECT_EQ(generic(body), describe(want)) << body;
}

}  // namespace
}  // namespace tarnwell::api
