/*
 * Finds and spells out hidden characters by decoding a path one code point at a time, with
 * utf8::next moving pos forward. refusal builds its log text on both loops.
 */
#include <utf8proc.h>

#include <cstdio>

#include "artifacts/artifacts.hpp"
#include "base/utf8.hpp"

namespace tarnwell::artifacts {

namespace {

bool hidden(char32_t c) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF;
}

}  // namespace

bool has_hidden_char(std::string_view path) {
    std::size_t pos = 0;
    while (pos < path.size())
        if (hidden(utf8::next(path, pos))) return true;
    return false;
}

std::string shown(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t from = pos;
        const char32_t c = utf8::next(path, pos);
        if (!hidden(c)) {
            // Copies the original bytes, not a re-encoded character, so visible text stays as it
            // was.
            out.append(path.substr(from, pos - from));
            continue;
        }
        char code[16];
        // Pads to four hex digits: a line feed becomes "<U+000A>".
        std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
        out += code;
    }
    return out;
}

std::optional<std::string> refusal(std::string_view path, const secrets::Masker& secrets) {
    // Tested first, as the next branch prints the path unmasked; masking precedes shown, which
    // could rewrite characters inside the secret.
    if (secrets.occurs_in(path)) return shown(secrets.mask(path)) + " is not kept: its path holds a secret value";
    if (has_hidden_char(path)) return shown(path) + " is not kept: its path holds a control or format character";
    return std::nullopt;
}

}  // namespace tarnwell::artifacts
