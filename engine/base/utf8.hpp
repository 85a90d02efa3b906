// UTF-8 text helpers: validation, lossy decoding, Unicode white-space trimming, character counts and
// lower-casing. Texts are byte strings holding UTF-8; "character" always means a Unicode scalar value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// A byte that continues a character (10xxxxxx) rather than beginning one.
constexpr bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid(std::string_view bytes);

// Decodes one character at `pos` and advances `pos` past it. An ill-formed sequence yields U+FFFD and
// advances past its maximal subpart (the longest prefix of a well-formed sequence, at least one byte),
// so every ill-formed stretch is replaced exactly as `lossy` replaces it. `pos` must be < bytes.size().
char32_t next(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value; anything else is written as U+FFFD).
void append(std::string& out, char32_t c);

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal subpart.
std::string lossy(std::string_view bytes);

// The Unicode White_Space property: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);
// True when the text holds at least one White_Space character (ill-formed bytes are not white space).
bool has_white_space(std::string_view text);

// The text with White_Space characters removed at both ends (or one end). Ill-formed bytes count as
// ordinary characters, so they are never trimmed. The answer is a view into `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view text);

// The number of characters; each maximal subpart of an ill-formed sequence counts as one.
std::size_t count(std::string_view text);

// The first `n` characters of `text` (all of it when it has fewer); a view into `text`.
std::string_view first_chars(std::string_view text, std::size_t n);

// The full Unicode lower-case form of the text (ill-formed input is decoded lossily first). Beside the
// simple mappings this applies the unconditional multi-character one (U+0130 becomes "i\u0307") and the
// final-sigma rule (a capital sigma ending a word becomes U+03C2), so names sort the same everywhere.
std::string to_lower(std::string_view text);

}  // namespace tarnwell::utf8
