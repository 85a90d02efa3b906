#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/report.hpp"
#include "runner/service.hpp"
#include "secrets/masker.hpp"
#include "support/reports.hpp"

namespace tarnwell::runner {
namespace {

using testing::describe;

std::string describe(const std::vector<Report>& rs) {
    std::string out;
    for (const auto& r : rs)
        out += (out.empty() ? "" : " | ") + describe(r);
    return out;
}

TEST(ServiceMessages, BecomeReports) {
    const secrets::Masker masker({"hunter2-secret", "it's-a-secret"});
    struct Case {
        std::string line, want;
    };
    const Case cases[] = {
        {"plain output", "o:plain output"},
        {"  indented stays  ", "o:  indented stays  "},
        {"", "o:"},
        {"  ##teamcity[buildNumber '1.2.3']  ", "label:1.2.3"},
        {"\t##teamcity[buildNumber '7']\xC2\xA0", "label:7"},
        {"##teamcity[buildNumber number='1.2.3']", "label:"},
        {"##teamcity[buildNumber]", "label:"},
        {"##teamcity[buildStatus text='All good' status='FAILURE']", "summary:All good"},
        {"##teamcity[buildStatus]", "summary:"},
        {"##teamcity[buildProblem description='broke|nhere']", "problem:broke\nhere"},
        {"##teamcity[buildProblem identity='x']", "problem:"},
        {"##teamcity[message text='careful' status='WARNING']", "warning | w:careful"},
        {"##teamcity[message text='bad' status='ERROR']", "warning | w:bad"},
        {"##teamcity[message text='bad' status='FAILURE']", "warning | w:bad"},
        {"##teamcity[message text='ok' status='NORMAL']", "o:ok"},
        {"##teamcity[message text='ok' status='warning']", "o:ok"},
        {"##teamcity[message text='a|nb']", "o:a\nb"},
        {"##teamcity[message text='x|'y|||[z|]|r|'']", "o:x'y|[z]'"},
        {"##teamcity[message text='unterminated]", "o:unterminated"},
        {"##teamcity[message text='trailing|]", "o:trailing"},
        {"##teamcity[message  text ='spaced'  ]", "o:spaced"},
        {"##teamcity[message text= 'gap']", "o:"},
        {"##teamcity[message text=unquoted status='ERROR']", "o:"},
        {"##teamcity[message status='ERROR' text='first' text='second']", "warning | w:second"},
        {"##teamcity[message text='no end'", "o:##teamcity[message text='no end'"},
        {"x ##teamcity[buildNumber '7']", "o:x ##teamcity[buildNumber '7']"},
        {"##teamcity[publishArtifacts 'dist/*.zip']", ""},
        {"##teamcity[Message text='x']", ""},
        {"##teamcity[]", ""},
        // Masked before reading, and the unescaped values again.
        {"token hunter2-secret here",
         "o:token \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 here"},
        {"##teamcity[buildStatus text='hunter2-secret']",
         "summary:\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
        {"##teamcity[message text='it|'s-a-secret']",
         "o:\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<Report> out;
        line_reports(c.line, masker, out);
        EXPECT_EQ(describe(out), c.want);
    }
}

TEST(ReportJson, ReadsTheSixKindsAndRefusesMalformedOnes) {
    struct Case {
        std::string json, want;
    };
    const Case cases[] = {
        {R"({"t":"warning"})", "warning"},
        {R"({"t":"warning","text":5})", "warning"},
        {R"({"t":"log","k":"o","text":"hi","extra":[1]})", "o:hi"},
        {R"({"k":"w","text":"a\nb","t":"log"})", "w:a\nb"},
        {R"({"t":"log","k":"\u00e9","text":""})", "\xC3\xA9:"},
        {R"({"t":"step","index":2,"name":"build"})", "step 2:build"},
        {R"({"t":"summary","text":"s"})", "summary:s"},
        {R"({"t":"problem","text":"p"})", "problem:p"},
        {R"({"t":"label","text":"1.0"})", "label:1.0"},
        {R"({"t":"log","text":"x"})", "error: missing field `k` at line 1 column 2"},
        {R"({"t":"step","index":1})", "error: missing field `name` at line 1 column 2"},
        {R"({"text":"x"})", "error: missing field `t` at line 1 column 2"},
        {R"({"t":"nope"})",
         "error: t: unknown variant `nope`, expected one of `log`, `step`, `summary`, `problem`, `label`, `warning` "
         "at line 1 column 12"},
        {R"({"t":"log","t":"log","k":"o","text":"x"})", "error: duplicate field `t` at line 1 column 2"},
        {R"({"t":"log","k":"o","k":"w","text":"x"})", "error: duplicate field `k` at line 1 column 2"},
        {R"({"t":"log","k":"ab","text":"x"})",
         "error: k: invalid value: string \"ab\", expected a character at line 1 column 20"},
        {R"({"t":"log","k":"","text":"x"})",
         "error: k: invalid value: string \"\", expected a character at line 1 column 18"},
        {R"({"t":"log","k":"\t","text":"x"})",
         "error: k: invalid value: string \"\\t\", expected a log kind that is not a control character at line 1 "
         "column 20"},
        {R"({"t":"log","k":"\n","text":"x"})",
         "error: k: invalid value: string \"\\n\", expected a log kind that is not a control character at line 1 "
         "column 20"},
        {R"({"t":"log","k":"\r","text":"x"})",
         "error: k: invalid value: string \"\\r\", expected a log kind that is not a control character at line 1 "
         "column 20"},
        {R"({"t":"log","k":1,"text":"x"})",
         "error: k: invalid type: integer `1`, expected a string at line 1 column 18"},
        {R"({"t":"step","index":-1,"name":"x"})",
         "error: index: invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {R"(["log"])", "error: invalid type: sequence, expected internally tagged enum Report at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = doc::read_json<Report>(c.json);
        EXPECT_EQ(r ? describe(*r) : "error: " + r.error().text(), c.want);
    }
    // Every control character is refused as a log kind, not only the three that break a log line.
    for (std::string k : {"\\u0000", "\\u001b", "\\u007f", "\\u0085"}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(doc::read_json<Report>(R"({"t":"log","k":")" + k + R"(","text":"x"})"));
    }
}

TEST(OutcomeJson, NamesTheFourOutcomes) {
    for (auto o : {Outcome::success, Outcome::failed, Outcome::cancelled, Outcome::timed_out}) {
        auto back = doc::read_json<Outcome>("\"" + std::string(as_str(o)) + "\"");
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, o);
        EXPECT_EQ(parse_outcome(as_str(o)), o);
    }
    EXPECT_EQ(as_str(Outcome::timed_out), "timed_out");
    auto bad = doc::read_json<Outcome>(R"("done")");
    ASSERT_FALSE(bad);
    EXPECT_EQ(
        bad.error().text(),
        "unknown variant `done`, expected one of `success`, `failed`, `cancelled`, `timed_out` at line 1 column 7");
    EXPECT_FALSE(parse_outcome("Success"));
}

}  // namespace
}  // namespace tarnwell::runner
