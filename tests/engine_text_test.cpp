#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/text.hpp"

namespace tarnwell::engine {
namespace {

TEST(Tokens, TextIsPrefixAnd64LowerHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto t = new_token();
        ASSERT_TRUE(t) << t.error().text();
        ASSERT_EQ(t->size(), 68u);
        EXPECT_EQ(t->substr(0, 4), "vek_");
        for (char c : t->substr(4))
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *t;
        seen.insert(*t);
    }
    EXPECT_EQ(seen.size(), 20u) << "tokens repeat";
}

TEST(Tokens, HashIsSha256OfTheTextInLowerHex) {
    EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(token_hash("vek_" + std::string(64, '0')),
              "8e9269d92462323a3459b249ea0c6f547d7c39fd9972fdaf7d6729444cd4fe3a");
}

TEST(Tokens, LabelsSplitAtCommasDroppingEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_labels(""), V{});
    EXPECT_EQ(split_labels("mac,arm"), (V{"mac", "arm"}));
    EXPECT_EQ(split_labels(",mac,,arm,"), (V{"mac", "arm"}));
}

TEST(PathFilters, MatchChangedPaths) {
    using V = std::vector<std::string>;
    struct Case {
        V filters, changed;
        bool want;
    };
    const Case cases[] = {
        {{"docs/**"}, {"src/main.c", "README.md"}, false},
        {{"docs/**"}, {"src/main.c", "docs/a/b.md"}, true},
        {{"docs/*"}, {"docs/a/b.md"}, false},  // one star never crosses a folder
        {{"docs/*"}, {"docs/b.md"}, true},
        {{"src/?.c"}, {"src/a.c"}, true},
        {{"src/?.c"}, {"src/ab.c"}, false},
        {{"Docs/**"}, {"docs/x"}, false},  // case-sensitive
        {{"a\\*b"}, {"a*b"}, true},        // backslash escapes
        {{"a\\*b"}, {"axb"}, false},
        {{"docs/**"}, {}, false},                    // nothing changed
        {{"[unclosed", "src/**"}, {"src/x"}, true},  // a filter that does not build is left out
        {{"[unclosed"}, {"src/x"}, false},           // ... and none left answers false
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.filters) + " " + testing::PrintToString(c.changed));
        EXPECT_EQ(paths_match(c.filters, c.changed), c.want);
    }
}

TEST(KeptFiles, PathsAcceptedAndRefused) {
    using V = std::vector<std::string>;
    const V dist = {"build/out/** => dist"};
    struct Case {
        std::string path;
        V rules;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"dist/app.zip", dist, "dist/app.zip"},
        {"dist", dist, "dist"},
        {"distx/app.zip", dist, std::nullopt},  // compared by component, not by text
        {"dist//sub/./app.zip", dist, "dist/sub/app.zip"},
        {"other/app.zip", dist, std::nullopt},
        {"", dist, std::nullopt},
        {"/dist/app.zip", dist, std::nullopt},
        {"./dist/app.zip", dist, std::nullopt},
        {".", dist, std::nullopt},
        {"dist/../etc/passwd", dist, std::nullopt},
        {"dist/..", dist, std::nullopt},
        {"..", {"x =>"}, std::nullopt},
        {"dist/.hidden", dist, "dist/.hidden"},  // a dot inside a name is an ordinary name
        {"dist/" + std::string(1018, 'a'), dist, "dist/" + std::string(1018, 'a')},  // 1023 bytes
        {"dist/" + std::string(1019, 'a'), dist, std::nullopt},                      // 1024 bytes
        {std::string("dist/a\0b", 8), dist, std::nullopt},
        {"dist/a\nb", dist, std::nullopt},
        {"dist/a\tb", dist, std::nullopt},
        {"dist/a\x7f"
         "b",
         dist, std::nullopt},
        {"dist/a\xc2\x85"
         "b",
         dist, std::nullopt},  // U+0085, a C1 control
        {"dist/caf\xc3\xa9.zip", dist, "dist/caf\xc3\xa9.zip"},
        {"anything/at/all", {"out/** =>"}, "anything/at/all"},               // an empty destination covers every path
        {"anything/at/all", {"out/*.zip"}, "anything/at/all"},               // no "=>": the destination is "."
        {"dist/app.zip", {}, std::nullopt},                                  // no rules, nothing is kept
        {"dist/app.zip", {"../x => nowhere", "x => dist"}, "dist/app.zip"},  // broken rules are skipped
        {"dist/app.zip", {"../x =>"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        auto got = kept_file_path(c.path, c.rules);
        if (!c.want) {
            EXPECT_FALSE(got) << got->string();
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->generic_string(), *c.want);
        }
    }
}

TEST(RunParameters, NamesThatChangeHowJobsRun) {
    struct Case {
        std::string_view name;
        bool reserved;
    };
    const Case cases[] = {
        {"BASH_ENV", true},
        {"ENV", true},
        {"SHELLOPTS", true},
        {"BASHOPTS", true},
        {"PS4", true},
        {"IFS", true},
        {"PATH", true},
        {"BASH_FUNC_x", true},
        {"LD_PRELOAD", true},
        {"DYLD_LIBRARY_PATH", true},
        {"GIT_DIR", true},
        {"LD_", true},
        {"PROMPT_COMMAND", true},
        {"BASH_XTRACEFD", true},
        {"SSH_ASKPASS", true},
        {"NODE_OPTIONS", true},
        {"JAVA_TOOL_OPTIONS", true},
        {"_JAVA_OPTIONS", true},
        {"JDK_JAVA_OPTIONS", true},
        {"PERL5OPT", true},
        {"RUBYOPT", true},
        {"PYTHONSTARTUP", true},
        {"PYTHONPATH", true},
        {"NODE_ENV", false},
        {"JAVA_HOME", false},
        {"PYTHONPATHS", false},
        {"PR_NUMBER", false},
        {"VERSION", false},
        {"ENVIRONMENT", false},
        {"path", false},
        {"MY_PATH", false},
        {"GITHUB_TOKEN", false},
        {"LDFLAGS", false},
        {"PS1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reserved_parameter(c.name), c.reserved);
    }
}

}  // namespace
}  // namespace tarnwell::engine
