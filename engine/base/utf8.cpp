/*
 * Reads UTF-8 byte strings one character at a time through a single decoder, on which the validity
 * check, replacement, trimming, counting and lower-casing are all built. A position passed by
 * reference moves forward by at least one byte per call, so the loops end on ill-formed input too.
 * The decoder reports well-formedness apart from the character, because a U+FFFD really present in
 * the text has the same value as an error. Trimming and cutting return views into the caller's
 * bytes; lower-casing repairs the text first and spreads it into an array, so that it can look
 * both ways from a letter.
 */
#include "base/utf8.hpp"

#include <utf8proc.h>

namespace tarnwell::utf8 {

namespace {

// The allowed range of the second byte for a lead byte, per the well-formed byte sequences table;
// later continuation bytes are always 0x80..0xBF.
struct Lead {
    int length;  // 0 for a byte that cannot start a sequence
    unsigned char lo, hi;
};

// The narrowed second-byte ranges do the checking that would otherwise need a test on the finished
// value: 0xE0 and 0xF0 start higher to shut out overlong forms, 0xED stops at 0x9F before the
// surrogates, and 0xF4 stops at 0x8F, the end of Unicode. Bytes 0x80..0xC1 and 0xF5..0xFF fall
// through to length 0.
Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b >= 0xE1 && b <= 0xEC) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xEE && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes at pos; answers the character and the bytes taken, and whether the sequence was well formed.
char32_t decode(std::string_view s, std::size_t& pos, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    const Lead lead = lead_of(b0);
    ok = false;
    if (lead.length == 1) {
        ++pos;
        ok = true;
        return b0;
    }
    if (lead.length == 0) {
        ++pos;
        return kReplacement;
    }
    // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F. E2 82 AC
    // gives 2, then 0x82, then 0x20AC as six bits are shifted in per continuation byte.
    char32_t c = b0 & (0xFF >> (lead.length + 1));
    std::size_t i = pos + 1;
    for (int k = 1; k < lead.length; ++k, ++i) {
        // A sequence cut off by the end of the text counts as one error however many of its bytes
        // are present.
        if (i >= s.size()) {
            pos = i;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char lo = k == 1 ? lead.lo : 0x80;
        const unsigned char hi = k == 1 ? lead.hi : 0xBF;
        // i began one past the lead, so even a bad second byte leaves pos advanced: E2 41 yields
        // U+FFFD and then A.
        if (b < lo || b > hi) {
            pos = i;  // the failing byte starts the next sequence
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    ok = true;
    return c;
}

}  // namespace

bool valid(std::string_view bytes) {
    std::size_t pos = 0;
    bool ok = true;
    while (pos < bytes.size()) {
        decode(bytes, pos, ok);
        if (!ok) return false;
    }
    return true;
}

// Drops the well-formed flag; code that must tell a real U+FFFD from a replaced sequence calls
// decode directly.
char32_t next(std::string_view bytes, std::size_t& pos) {
    bool ok = false;
    return decode(bytes, pos, ok);
}

void append(std::string& out, char32_t c) {
    // Must come before the length is chosen, since the three-byte branch would encode a surrogate
    // into bytes that valid refuses.
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // Recurses once at most, because U+FFFD itself takes the three-byte branch.
        append(out, kReplacement);
    }
}

std::string lossy(std::string_view bytes) {
    if (valid(bytes)) return std::string(bytes);
    std::string out;
    // The result can outgrow the input, as a single bad byte becomes three; the string still grows
    // if the spare bytes run out.
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        bool ok = false;
        const char32_t c = decode(bytes, pos, ok);
        if (ok)
            out.append(bytes.substr(start, pos - start));
        else
            append(out, c);
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool ok = false;
        const char32_t c = decode(text, pos, ok);
        if (ok && is_white_space(c)) return true;
    }
    return false;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decodes with a scratch position, so that pos still marks the start of the character that
        // ends the trimming.
        std::size_t after = pos;
        bool ok = false;
        const char32_t c = decode(text, after, ok);
        if (!ok || !is_white_space(c)) break;
        pos = after;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Walk forward, remembering where the last non-white-space character ended, because a backward scan
    // cannot tell a continuation byte of an ill-formed stretch from one of a well-formed character.
    std::size_t pos = 0, keep = 0;
    while (pos < text.size()) {
        bool ok = false;
        const char32_t c = decode(text, pos, ok);
        // pos is already past the character here, so keep is an end offset: "a b  " sets it to 1,
        // then 3, and the two last spaces leave it there.
        if (!ok || !is_white_space(c)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
    return trim_start(text).empty();
}

std::size_t count(std::string_view text) {
    std::size_t n = 0, pos = 0;
    while (pos < text.size()) {
        next(text, pos);
        ++n;
    }
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    // Stepping by decoded characters keeps the cut off the middle of a well-formed one; a large n
    // simply stops at the end.
    for (std::size_t i = 0; i < n && pos < text.size(); ++i)
        next(text, pos);
    return text.substr(0, pos);
}

namespace {

bool is_cased(char32_t c) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
    // Other_Lowercase / Other_Uppercase letters have case mappings of their own in one direction.
    return utf8proc_toupper(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
           utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c);
}

// Characters that the sigma rule looks through, such as apostrophes and combining marks, so that
// they don't hide the letter beyond them.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case U'\'':
        case U'.':
        case U':':
        case U'^':
        case U'`':
        case 0xAD:
        case 0xB7:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
            return true;
        default:
            break;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

}  // namespace

std::string to_lower(std::string_view text) {
    const std::string owned = lossy(text);
    std::u32string chars;
    // A character takes at least one byte, so the byte count is a sufficient upper bound.
    chars.reserve(owned.size());
    for (std::size_t pos = 0; pos < owned.size();)
        chars.push_back(next(owned, pos));

    std::string out;
    out.reserve(owned.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        // Handled apart because utf8proc_tolower returns one code point and this letter needs two.
        if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
            out.push_back('i');
            append(out, 0x307);
            continue;
        }
        if (c == 0x3A3) {  // GREEK CAPITAL LETTER SIGMA: final when preceded by a cased letter and not followed by one
            bool before = false, after = false;
            // The decrement inside the test visits i-1 down to 0 without wrapping the unsigned
            // index. The first character that is not ignorable settles the answer.
            for (std::size_t j = i; j-- > 0;) {
                if (is_case_ignorable(chars[j])) continue;
                before = is_cased(chars[j]);
                break;
            }
            for (std::size_t j = i + 1; j < chars.size(); ++j) {
                if (is_case_ignorable(chars[j])) continue;
                after = is_cased(chars[j]);
                break;
            }
            // In "ΟΔΟΣ" the sigma has a letter before and none after, so it becomes U+03C2; a
            // sigma standing alone has none before it and becomes U+03C3.
            append(out, before && !after ? 0x3C2 : 0x3C3);
            continue;
        }
        append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}

}  // namespace tarnwell::utf8
