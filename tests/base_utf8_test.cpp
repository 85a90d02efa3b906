/*
 * Checks the UTF-8 helpers against tables of byte strings: validity, lossy decoding, counting,
 * white space, trimming, cutting by characters and lower-casing. Expected values are written as
 * raw bytes, so the result does not hang on the encoding of the source. Ill-formed input runs
 * through most tables, because the helpers differ there: lossy decoding and lower-casing replace
 * bad bytes, while trimming and cutting hand them back unchanged.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = tarnwell::utf8;

namespace {

// The UTF-8 form of U+FFFD, the replacement character: three bytes that count as one character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Makes ill-formed input readable in a failure trace: the bytes C3 A9 come out as "c3 a9 ", with a
// space after each pair.
std::string hex(std::string_view s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where plain char is signed, a byte from 0x80 up would be negative
    // and index outside the digits.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    return out;
}

}  // namespace

// One replacement stands for each maximal subpart, not for each byte or each broken character. F0
// 9F 98 is a good start cut short and gives one, while E0 80 AF gives three because 80 may not
// follow E0.
TEST(Utf8, ValidityAndLossyDecodingByMaximalSubparts) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
        std::size_t count;
    };
    const std::string r = kFFFD;
    // Where a letter such as a or b follows an escape the literal is split in two, since \x takes
    // in every hex digit that follows it.
    const Case cases[] = {
        {"", true, "", 0},
        {"plain", true, "plain", 5},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", 9},
        {"\xFF", false, r, 1},
        {"a\x80z", false, "a" + r + "z", 3},
        {"\xC0\xAF", false, r + r, 2},                  // overlong: C0 never starts a sequence
        {"\xE0\x80\xAF", false, r + r + r, 3},          // overlong 3-byte: E0 needs A0..BF next
        {"\xED\xA0\x80", false, r + r + r, 3},          // surrogate U+D800
        {"\xF4\x90\x80\x80", false, r + r + r + r, 4},  // above U+10FFFF
        {"\xF0\x9F\x98", false, r, 1},                  // truncated 4-byte: one maximal subpart
        {"\xF0\x9F\x98z", false, r + "z", 2},
        {"\xE2\x82"
         "a\xE2\x82\xAC",
         false, r + "a\xE2\x82\xAC", 3},
        {"\xC3", false, r, 1},
        {"\xF5\xBF", false, r + r, 2},
        {std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(utf8::valid(c.in), c.valid);
        EXPECT_EQ(utf8::lossy(c.in), c.lossy);
        // The count agrees with the lossy form: "a\x80z" is 3, with the bad byte counted as one
        // character.
        EXPECT_EQ(utf8::count(c.in), c.count);
        EXPECT_TRUE(utf8::valid(utf8::lossy(c.in)));
    }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                              0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Mostly near misses: 0x08 and 0x0E lie just outside the run 0x09 to 0x0D, 0x84 and 0x86
    // surround 0x85, and 0x200B follows 0x200A.
    const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84, 0x86,
                                  0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD, U'a'};
    for (char32_t c : white)
        EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : not_white)
        EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, Trims) {
    struct Case {
        std::string in, both, start, end;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\n ", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\xA0x"},  // U+00A0, U+3000
        {"\xE2\x80\xA8line\xC2\x85", "line", "line\xC2\x85", "\xE2\x80\xA8line"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"},         // zero-width space is not White_Space
        {" \xC2 ", "\xC2", "\xC2 ", " \xC2"},  // an ill-formed byte is never trimmed
        {"x \xE2\x80", "x \xE2\x80", "x \xE2\x80", "x \xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(utf8::trim(c.in), c.both);
        EXPECT_EQ(utf8::trim_start(c.in), c.start);
        EXPECT_EQ(utf8::trim_end(c.in), c.end);
        // Blank means that nothing is left after trimming, so the empty string is blank too.
        EXPECT_EQ(utf8::is_blank(c.in), c.both.empty());
    }
    EXPECT_TRUE(utf8::has_white_space("/Users/a b"));
    EXPECT_TRUE(
        utf8::has_white_space("/Users/a\xC2\xA0"
                              "b"));
    EXPECT_FALSE(utf8::has_white_space("/Users/\xC3\xA9t\xC3\xA9/\xFF"));
}

TEST(Utf8, FirstCharsCountsCharactersNotBytes) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string want;
    };
    // Asking for more than there is returns the whole string. Each stray byte counts as one
    // character and stays raw, so 2 characters of FF FE z are the bytes FF FE.
    const Case cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 10, "abc"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
        {"\xFF\xFEz", 2, "\xFF\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.in));
        EXPECT_EQ(utf8::first_chars(c.in, c.n), c.want);
    }
    // Eighty two-byte characters are 160 bytes; the first 60 characters must take exactly 120,
    // with no character cut in half.
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "\xC3\xA4";
    EXPECT_EQ(utf8::count(utf8::first_chars(eighty, 60)), 60u);
    EXPECT_EQ(utf8::first_chars(eighty, 60).size(), 120u);
}

TEST(Utf8, LowerCasesAllOfUnicode) {
    struct Case {
        std::string in, want;
    };
    // Lower-casing can change the byte length: U+0130 grows from two bytes to three, and the
    // capital sharp s shrinks from three to two. Sigma depends on its neighbours, so letters
    // cannot be mapped one by one.
    const Case cases[] = {
        {"Alpha BETA", "alpha beta"},
        {"\xC3\x84RGER", "\xC3\xA4rger"},  // Ä
        {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                                   // İ becomes i + combining dot
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3 x", "\xCF\x83 x"},                                              // a lone sigma is not final
        {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},                  // inside a word
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // capital sharp s
        {"ABC\xFF", "abc" + kFFFD},
        {"123-_.", "123-_."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::to_lower(c.in), c.want);
    }
}
