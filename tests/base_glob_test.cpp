/*
 * Fixes the glob dialect with tables: a pattern is parsed once and then tried on paths it must
 * match and paths it must not. Parsing gives either a Glob or an error that quotes the pattern,
 * while matching only answers yes or no. The later tests guard the cost, with a limit on nested
 * groups at parse time and quick answers for patterns full of stars, and check that a copy does
 * not depend on the Glob it was taken from.
 */
#include "base/glob.hpp"
#include "support/ok.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarnwell::Glob;

TEST(Glob, Matches) {
    struct Case {
        std::string pattern;
        std::vector<std::string> yes, no;
    };
    const Case cases[] = {
        {"abc", {"abc"}, {"ab", "abcd", "ABC", ""}},
        {"*.zip", {"a.zip", ".zip", "x.y.zip"}, {"dir/a.zip", "a.zipx", "a.ZIP"}},
        {"dist/*.zip", {"dist/a.zip"}, {"dist/sub/a.zip", "a.zip", "dist/a.tar"}},
        {"a?c",
         {"abc",
          "a\xC3\xA9"
          "c"},
         {"ac", "a/c", "abbc"}},
        {"*", {"", "a", "abc"}, {"a/b"}},
        {"a*b*c", {"abc", "aXbYc", "abbbc"}, {"aXc", "ab/c"}},
        {"**", {"", "a", "a/b/c"}, {}},
        {"**/b", {"b", "a/b", "x/y/b"}, {"ab", "a/xb", "b/c"}},
        {"a/**", {"a/x", "a/x/y", "a/"}, {"a", "ab/x", "b/a/x"}},
        {"a/**/b", {"a/b", "a/x/b", "a/x/y/b"}, {"ab", "a/xb", "a/b/c", "x/a/b"}},
        {"docs/**", {"docs/index.md", "docs/a/b.md"}, {"src/docs/x", "docs"}},
        {"src/**/*.rs", {"src/a.rs", "src/x/y/a.rs"}, {"src/a.c", "a.rs", "src/x/a.rsx"}},
        {"a**b", {"ab", "axxb"}, {"a/b", "ax/xb"}},  // not a whole component: two single stars
        {"**a", {"a", "xa"}, {"x/a"}},
        {"[abc]", {"a", "b", "c"}, {"d", "", "ab"}},
        {"[a-c]x", {"ax", "bx", "cx"}, {"dx", "-x"}},
        {"[!a]", {"b", "\xC3\xA9"}, {"a", "/", ""}},
        {"[^a-c]", {"d"}, {"a", "b", "c", "/"}},
        {"[]a]", {"]", "a"}, {"b"}},
        {"[!]]", {"a"}, {"]"}},
        {"[a-]", {"a", "-"}, {"b"}},
        {"[-a]", {"a", "-"}, {"b"}},
        {"[\\]]", {"]"}, {"\\"}},
        {"[*?]", {"*", "?"}, {"a"}},
        {"[/]", {}, {"/"}},  // classes never match "/"
        {"{a,b}", {"a", "b"}, {"ab", "", "c"}},
        {"*.{zip,tar.gz}", {"x.zip", "x.tar.gz"}, {"x.tar", "x.gz"}},
        {"{a,{b,c}d}", {"a", "bd", "cd"}, {"b", "d", "ad"}},
        {"x{,y}", {"x", "xy"}, {"y", "xyy"}},
        {"{}", {""}, {"a"}},
        {"{src,lib}/**/*.c", {"src/a.c", "lib/x/b.c"}, {"doc/a.c", "src.c"}},
        {"{**/,}b", {"b", "a/b"}, {"ab"}},
        {"**/**/x", {"x", "a/x", "a/b/x"}, {"ax", "a/bx"}},  // a "**" right after "**/" is a whole component too
        {"a/**/**/b", {"a/b", "a/x/b", "a/x/y/b"}, {"ab", "a/xb", "a/x/bb"}},
        {"**/**", {"", "a", "a/b"}, {}},
        {"a/**/**", {"a/", "a/x", "a/x/y"}, {"a", "b/x"}},
        {"a,b", {"a,b"}, {"a"}},  // a comma outside braces is literal
        {"\\*", {"*"}, {"a"}},
        {"\\{a\\}", {"{a}"}, {"a"}},
        {"a\\/**", {"a/x", "a/x/y"}, {"a"}},  // an escaped slash still ends the component
        {"\xC3\xA9t\xC3\xA9/*", {"\xC3\xA9t\xC3\xA9/x"}, {"ete/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto glob = Glob::parse(c.pattern);
        ASSERT_OK(glob);
        // The text comes back as it was given, with escapes and braces intact.
        EXPECT_EQ(glob->pattern(), c.pattern);
        for (const auto& p : c.yes)
            EXPECT_TRUE(glob->matches(p)) << "path " << p;
        for (const auto& p : c.no)
            EXPECT_FALSE(glob->matches(p)) << "path " << p;
    }
}

TEST(Glob, RefusesMalformedPatterns) {
    struct Case {
        std::string pattern, what;
    };
    // In "[]" and "[!]" the ']' comes first and so counts as a member, which leaves the class
    // open. A backslash at the end is called dangling only outside a class; in "[a\\" the unclosed
    // class is reported. "{a,{b}" closes the inner group and not the outer.
    const Case cases[] = {
        {"a[", "unclosed character class; missing ']'"},
        {"[abc", "unclosed character class; missing ']'"},
        {"[]", "unclosed character class; missing ']'"},
        {"[!]", "unclosed character class; missing ']'"},
        {"[a\\", "unclosed character class; missing ']'"},
        {"{a,b", "unclosed alternate group; missing '}'"},
        {"{a,{b}", "unclosed alternate group; missing '}'"},
        {"a}", "unopened alternate group; missing '{'"},
        {"{a}}", "unopened alternate group; missing '{'"},
        {"a\\", "dangling '\\'"},
        {"[z-a]", "invalid range; 'z' > 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto glob = Glob::parse(c.pattern);
        ASSERT_FALSE(glob.has_value());
        EXPECT_EQ(glob.error().text(), "error parsing glob '" + c.pattern + "': " + c.what);
    }
}

TEST(Glob, BoundsTheNestingOfAlternateGroups) {
    // nested(2) gives "{{a}}", which matches only "a" however deep it goes.
    auto nested = [](int depth) { return std::string(depth, '{') + "a" + std::string(depth, '}'); };
    // The limit itself is still allowed; the first pattern refused below is one level deeper.
    auto deepest = Glob::parse(nested(Glob::kMaxNesting));
    ASSERT_OK(deepest);
    EXPECT_TRUE(deepest->matches("a"));
    EXPECT_FALSE(deepest->matches("b"));
    // Deeper nesting is refused before it can exhaust the stack, closed or not.
    const std::string what =
        "alternate groups nested too deeply; at most " + std::to_string(Glob::kMaxNesting) + " levels";
    // The run of 100000 open braces is reported as too deep and not as unclosed, so the depth must
    // be checked while groups open. The last pattern puts two groups around kMaxNesting others,
    // which shows that depth counts even when it does not start at the first character.
    for (const std::string& pattern : {nested(Glob::kMaxNesting + 1), nested(8000), std::string(100000, '{'),
                                       "x/{a,{b," + nested(Glob::kMaxNesting) + "}}"}) {
        SCOPED_TRACE(pattern.substr(0, 80));
        auto glob = Glob::parse(pattern);
        ASSERT_FALSE(glob.has_value());
        const std::string text = glob.error().text();
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts in full, up to
        // 100000 characters; only the last 80 are shown. The trace above is cut for the same
        // reason.
        EXPECT_TRUE(text == "error parsing glob '" + pattern + "': " + what) << text.substr(text.size() - 80);
    }
}

TEST(Glob, StaysLinearOnPathologicalPatterns) {
    // A backtracking matcher takes exponential time here; the automaton answers at once.
    auto glob = Glob::parse("*a*a*a*a*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(glob.has_value());
    // The path has no 'b', so a backtracking matcher would try each way of sharing 200 letters
    // among the stars before it could refuse. No time is measured: a slow matcher shows up as a
    // test that does not finish.
    EXPECT_FALSE(glob->matches(std::string(200, 'a')));
    auto deep = Glob::parse("**/**/**/**/**/**/x");
    ASSERT_TRUE(deep.has_value());
    std::string path;
    for (int i = 0; i < 100; ++i)
        path += "d/";
    EXPECT_TRUE(deep->matches(path + "x"));
    EXPECT_FALSE(deep->matches(path + "y"));
}

TEST(Glob, CopiesShareTheCompiledPattern) {
    auto glob = Glob::parse("src/**/*.cpp");
    ASSERT_TRUE(glob.has_value());
    const Glob copy = *glob;
    // The original is overwritten while the copy is still in use: the copy must go on matching the
    // first pattern and the original only the new one.
    glob = Glob::parse("x");
    EXPECT_TRUE(copy.matches("src/a/b.cpp"));
    EXPECT_FALSE(glob->matches("src/a/b.cpp"));
}
