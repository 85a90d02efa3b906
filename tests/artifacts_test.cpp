/*
 * Checks how the text of an artifact rule is split into a base folder, a destination and an
 * optional glob, and which texts are refused with which message. The tables pass each text through
 * the parser and flatten the outcome, rule or error, into one string, so a row states the whole
 * result. Two further tests use the parsed rule: one asks its matcher about single paths, the
 * other walks a temporary folder. The last table covers the path check by itself. Tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "artifacts/artifacts.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::artifacts {
namespace {

// "base=<base> dest=<destination> glob=<pattern or none>", or the error text.
std::string describe(std::string_view text) {
    auto r = Rule::parse(text);
    if (!r) return r.error().text();
    // A rule without wildcards has no matcher, so it is tested before its pattern is read.
    return "base=" + r->base.string() + " dest=" + r->destination.string() +
           " glob=" + (r->matcher ? r->matcher->pattern() : std::string("none"));
}

TEST(Rule, ParsesBaseDestinationAndMatcher) {
    struct Case {
        std::string_view text, want;
    };
    const Case cases[] = {
        {"dist/*.zip", "base=dist dest=. glob=dist/*.zip"},
        {"dist", "base=dist dest=. glob=none"},
        {"dist/app.zip => out/bin", "base=dist/app.zip dest=out/bin glob=none"},
        {"dist/release/macos-*/** => release", "base=dist/release dest=release glob=dist/release/macos-*/**"},
        {"+: dist/** => release", "base=dist dest=release glob=dist/**"},
        {"?:build/{a,b}/x=>y", "base=build dest=y glob=build/{a,b}/x"},
        {"a/b?/c", "base=a dest=. glob=a/b?/c"},
        {"a/[xy]/c", "base=a dest=. glob=a/[xy]/c"},
        {"  *.log  ", "base= dest=. glob=*.log"},
        {"./dist/*.zip", "base=./dist dest=. glob=./dist/*.zip"},
        {"a//b/ => c/", "base=a/b dest=c glob=none"},
        {"a//*.txt", "base=a dest=. glob=a/*.txt"},
        {"x =>", "base=x dest= glob=none"},
        {"a => b => c", "base=a dest=b => c glob=none"},
        {"...", "base=... dest=. glob=none"},
        {"a/..b => c..", "base=a/..b dest=c.. glob=none"},
        // The base is the folder as the glob reads it, escapes taken; without a glob the text is a plain path.
        {"dist\\-x/*.zip", "base=dist-x dest=. glob=dist\\-x/*.zip"},
        {"a\\\\b/c/*", "base=a\\b/c dest=. glob=a\\\\b/c/*"},
        {"a\\/b/*", "base=a/b dest=. glob=a\\/b/*"},
        {"a\\/*.zip", "base=a dest=. glob=a\\/*.zip"},
        {"dist\\-x/a.zip", "base=dist\\-x/a.zip dest=. glob=none"},
        {"\xE2\x80\x83"
         "dist"
         "\xE2\x80\x83=>\tout\n",
         "base=dist dest=out glob=none"},
        // Errors, with the rule text unchanged.
        {"", "artifact rule '' names nothing"},
        {"   ", "artifact rule '   ' names nothing"},
        {" => out", "artifact rule ' => out' names nothing"},
        {"+:", "artifact rule '+:' names nothing"},
        {"?:  => x", "artifact rule '?:  => x' names nothing"},
        {"../x => y", "artifact pattern '../x' must stay inside its folder (no .., no leading /)"},
        {"a/../b", "artifact pattern 'a/../b' must stay inside its folder (no .., no leading /)"},
        {"dist/..", "artifact pattern 'dist/..' must stay inside its folder (no .., no leading /)"},
        {"/etc/*", "artifact pattern '/etc/*' must stay inside its folder (no .., no leading /)"},
        {"+:/etc", "artifact pattern '/etc' must stay inside its folder (no .., no leading /)"},
        {"x => ../y", "artifact destination '../y' must stay inside its folder (no .., no leading /)"},
        {"x => /y", "artifact destination '/y' must stay inside its folder (no .., no leading /)"},
        {"../x => /y", "artifact destination '/y' must stay inside its folder (no .., no leading /)"},
        {"\\.\\./*", "artifact pattern '\\.\\./*' must stay inside its folder (no .., no leading /)"},
        {"a/.\\./b/* => x", "artifact pattern 'a/.\\./b/*' must stay inside its folder (no .., no leading /)"},
        {"dist/[a-", "artifact rule 'dist/[a-': error parsing glob 'dist/[a-': unclosed character class; missing ']'"},
        {"dist/{a,b => x",
         "artifact rule 'dist/{a,b => x': error parsing glob 'dist/{a,b': unclosed alternate group; missing '}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(c.text), c.want);
    }
}

TEST(Rule, MatcherCoversTheWholePattern) {
    auto r = Rule::parse("dist/*.zip => out");
    ASSERT_TRUE(r);
    // Fatal, because the matcher is dereferenced below.
    ASSERT_TRUE(r->matcher);
    EXPECT_TRUE(r->matcher->matches("dist/app.zip"));
    EXPECT_FALSE(r->matcher->matches("app.zip"));
    // A single star does not cross a slash, so files in subfolders need "**".
    EXPECT_FALSE(r->matcher->matches("dist/sub/app.zip"));
}

TEST(Rule, EscapedBaseFindsTheFilesItsGlobMatches) {
    testing::TempDir root;
    root.write("dist-x/a.zip", "a");
    root.write("dist-x/b.txt", "b");
    // A decoy whose folder name has a real backslash. If the base kept its escape, the walk would
    // start here and miss dist-x.
    root.write("dist\\-x/c.zip", "c");
    auto r = Rule::parse("dist\\-x/*.zip => out");
    ASSERT_OK(r);
    const auto found = r->matches(root.path());
    // b.txt lies in the right folder but fails the glob. The count is fatal because the first
    // element is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, root / "dist-x/a.zip");
    // The destination replaces the base: "dist-x/a.zip" less "dist-x" is "a.zip", placed under
    // "out".
    EXPECT_EQ(found[0].second, std::filesystem::path("out/a.zip"));
}

// The system reads a path only up to a NUL byte, so such a text names another place than it says: "a\0/x"
// is "a" to the kernel, and walking "root/.\0x" lists "root" as its own subfolder without end.
TEST(Rule, RefusesNulBytes) {
    using namespace std::literals;
    struct Case {
        std::string_view text, want;
    };
    // The sv suffix keeps the full length; a view made from a plain literal would end at the first
    // NUL, and the row would test a shorter text. The messages keep the NUL too, so the comparison
    // covers the bytes after it.
    const Case cases[] = {
        {".\0x"sv, "artifact pattern '.\0x' must stay inside its folder (no .., no leading /)"sv},
        {"dist/\0/*.zip => out"sv,
         "artifact pattern 'dist/\0/*.zip' must stay inside its folder (no .., no leading /)"sv},
        {"dist/*.zip => o\0ut"sv, "artifact destination 'o\0ut' must stay inside its folder (no .., no leading /)"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(c.text), c.want);
    }
    // The path check refuses the byte when called directly as well, not only by way of a rule. Its
    // second argument is the label that opens the message.
    auto r = relative("a\0b"sv, "what");
    EXPECT_EQ(r ? r->string() : r.error().text(), "what 'a\0b' must stay inside its folder (no .., no leading /)"sv);
}

TEST(Relative, RefusesPathsThatLeaveTheFolder) {
    struct Case {
        std::string_view text, want;
    };
    // Accepted paths are trimmed and lose a trailing slash, but "." segments stay: "./a/./b" comes
    // back unchanged. A refusal quotes the text untrimmed, as " /a " shows. Empty text is accepted
    // here, although a rule that names nothing is an error.
    const Case cases[] = {
        {"", ""},
        {" a/b ", "a/b"},
        {"./a/./b", "./a/./b"},
        {".", "."},
        {"a/", "a"},
        {"/a", "error: what '/a' must stay inside its folder (no .., no leading /)"},
        {" /a ", "error: what ' /a ' must stay inside its folder (no .., no leading /)"},
        {"a/..", "error: what 'a/..' must stay inside its folder (no .., no leading /)"},
        {"..", "error: what '..' must stay inside its folder (no .., no leading /)"},
        {"//", "error: what '//' must stay inside its folder (no .., no leading /)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = relative(c.text, "what");
        // The "error: " prefix keeps a refusal from being mistaken for an accepted path.
        EXPECT_EQ(r ? r->string() : "error: " + r.error().text(), c.want);
    }
}

}  // namespace
}  // namespace tarnwell::artifacts
