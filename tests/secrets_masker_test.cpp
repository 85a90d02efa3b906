/*
 * Checks how a Masker turns a list of secret values into search patterns and then hides their
 * occurrences in a text. The first table fixes the pattern list itself. The next two feed texts
 * through mask, mask_in_place, occurs_in and covered, and hold these calls to one shared answer
 * per case. A Masker is built anew from the values of the case, so no state passes from one case
 * to the next. The last test does the same on a long text with many patterns.
 */
#include <gtest/gtest.h>

#include "secrets/secrets.hpp"

namespace tarnwell::secrets {
namespace {

// Held as a std::string so that the tables can build expected texts with +, as in "pw=" + M + "!".
const std::string M(Masker::kMask);

// A value yields itself and, when it has several lines, its lines too, with blanks trimmed and
// pieces under six bytes dropped. "abc\nlonger-line" gives the whole 15 bytes and the 11 of
// "longer-line", while "abc" goes.
TEST(Masker, BuildsPatternsFromTrimmedLinesAndWholeValues) {
    struct Case {
        std::string name;
        std::vector<std::string> values;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"five bytes or fewer never", {"12345", "abc\nlonger-line"}, {"abc\nlonger-line", "longer-line"}},
        {"blanks trimmed", {"  secret-1 \t"}, {"secret-1"}},
        {"three lines give four patterns",
         {"line-one\r\nline-two\nline-three"},
         {"line-one\r\nline-two\nline-three", "line-three", "line-one", "line-two"}},
        {"the same value twice", {"repeat-me", "repeat-me"}, {"repeat-me"}},
        {"longest first, ties in order", {"bbbbbb", "aaaaaaa", "cccccc"}, {"aaaaaaa", "bbbbbb", "cccccc"}},
        {"six bytes counted in UTF-8", {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}, {"\xC3\xA9\xC3\xA9\xC3\xA9"}},
        {"no secrets", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Masker m(c.values);
        EXPECT_EQ(m.patterns(), c.want);
        // The list runs from longest to shortest, so its front sets longest(). front() on an empty
        // list is undefined, hence the test for emptiness first.
        EXPECT_EQ(m.longest(), c.want.empty() ? 0 : c.want.front().size());
    }
}

// Matches may start inside one another: "aaaaaa" occurs in nine letters a at offsets 0 to 3, and
// together these cover all nine bytes, so one mask is left.
TEST(Masker, HidesEveryOccurrence) {
    struct Case {
        std::string name;
        std::vector<std::string> values;
        std::string text, want;
    };
    const Case cases[] = {
        {"short secret stays", {"12345"}, "pin 12345", "pin 12345"},
        {"short line of a longer secret stays", {"abc\nlonger-line"}, "abc and longer-line", "abc and " + M},
        {"blanks trimmed", {"  hunter22  "}, "pw=hunter22!", "pw=" + M + "!"},
        {"second line alone", {"line-one\nline-two\nline-three"}, "> line-two <", "> " + M + " <"},
        {"whole multi-line value", {"line-one\nline-two"}, "line-one\nline-two", M},
        {"longer secret first", {"token", "token-123456", "123456"}, "x token-123456 y", "x " + M + " y"},
        {"inner secret inside the longer one", {"abcdef", "xxabcdefyy"}, "xxabcdefyy abcdef", M + " " + M},
        {"twice on a line", {"s3cr3t!"}, "s3cr3t!s3cr3t! and s3cr3t!", M + M + " and " + M},
        {"a secret overlapping itself", {"aaaaaa"}, "aaaaaaaaa", M},
        {"no secrets", {}, "nothing to hide", "nothing to hide"},
        {"empty text", {"secret"}, "", ""},
        {"at both ends", {"secret"}, "secret-secret", M + "-" + M},
        {"different first bytes", {"alpha-1", "beta-22", "gamma-3"}, "gamma-3 beta-22 alpha-1", M + " " + M + " " + M},
        {"text shorter than any pattern", {"secret"}, "secre", "secre"},
        {"pattern at the very end", {"secret"}, "xx secret", "xx " + M},
        {"partial at the end", {"secret"}, "xx secre", "xx secre"},
        {"invalid UTF-8 around",
         {"secret"},
         "\xff"
         "secret\xfe",
         "\xff" + M + "\xfe"},
        // A value that is not UTF-8 can match parts of the characters at its ends: the mask takes them whole.
        {"parts of characters at both ends", {"\xA9-code-\xC3"}, "caf\xC3\xA9-code-\xC3\xA9!", "caf" + M + "!"},
        {"a part of a character beside another occurrence",
         {"\x80\xA2-key-1", "pass-word"},
         "pass-word\xE2\x80\xA2-key-1",
         M + M},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Masker m(c.values);
        EXPECT_EQ(m.mask(c.text), c.want);
        // The in-place form changes its argument, so it works on a copy of the const case.
        std::string in_place = c.text;
        // Comparing want with text gives the expected flag, because no case masks a text into
        // itself.
        EXPECT_EQ(m.mask_in_place(in_place), c.want != c.text);
        EXPECT_EQ(in_place, c.want);
        EXPECT_EQ(m.occurs_in(c.text), c.want != c.text);
    }
}

// Every byte that any occurrence covers is hidden, whichever secret is longer or comes first: overlapping
// occurrences become one mask, occurrences that only touch stay two.
TEST(Masker, MasksTheUnionOfOverlappingOccurrences) {
    struct Case {
        std::string name;
        std::vector<std::string> values;
        std::string text, want;
        // Byte ranges with the end left out. In "pw=password123secretX;" the occurrences are 3 to
        // 14 and 11 to 21, which join into 3 to 21.
        std::vector<Span> covered;
    };
    const Case cases[] = {
        {"the end of one starts the other",
         {"password123", "123secretX"},
         "pw=password123secretX;",
         "pw=" + M + ";",
         {{3, 21}}},
        {"the shorter one first", {"123secretX", "password123"}, "password123secretX", M, {{0, 18}}},
        {"a chain of three",
         {"alpha-beta", "beta-gamma", "gamma-delta"},
         "alpha-beta-gamma-delta!",
         M + "!",
         {{0, 22}}},
        {"touching stay apart", {"password123", "123secretX"}, "password123123secretX", M + M, {{0, 11}, {11, 21}}},
        {"inside and beyond a longer one",
         {"abcdef", "zzabcdefzz"},
         "zzabcdefzzabcdef zzabcdef",
         M + M + " zz" + M,
         {{0, 10}, {10, 16}, {19, 25}}},
        {"the same secret overlapping itself", {"abcabc"}, "abcabcabc abcabc", M + " " + M, {{0, 9}, {10, 16}}},
        {"apart", {"secret-1", "secret-2"}, "secret-1 and secret-2", M + " and " + M, {{0, 8}, {13, 21}}},
        {"none", {"secret-1"}, "nothing here", "nothing here", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Masker m(c.values);
        EXPECT_EQ(m.mask(c.text), c.want);
        std::vector<Span> got{{99, 100}};  // appended to, never cleared or merged with
        m.covered(c.text, got);
        // Removes the seeded span. Had covered cleared the list, this would take away a real span
        // and the comparison would fail.
        got.erase(got.begin());
        EXPECT_EQ(got, c.covered);
    }
}

TEST(Masker, ScansLongTextsWithManyPatterns) {
    std::vector<std::string> values;
    for (int i = 0; i < 20; ++i)
        values.push_back("secret-value-" + std::to_string(i));
    Masker m(values);
    std::string text(16384, 'x');
    EXPECT_FALSE(m.occurs_in(text));
    // The value is 15 bytes long and fills the text's last 15, so the scan must not stop short of
    // the end. "secret-value-1" matches inside it as well, and still one mask results.
    text.replace(16384 - 15, 15, "secret-value-19");
    EXPECT_EQ(m.mask(text), std::string(16384 - 15, 'x') + M);
}

}  // namespace
}  // namespace tarnwell::secrets
