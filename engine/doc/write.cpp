// Writing: JSON dumps that never throw, and the small YAML writer of the settings file.
#include <cstdio>

#include "base/utf8.hpp"
#include "doc/doc.hpp"

namespace tarnwell::doc {

namespace json {

std::string dump(const nlohmann::json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";  // only allocation failure remains after the `replace` handler
    }
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

}  // namespace json

namespace yaml {

namespace {

bool plain_is_safe(std::string_view t) {
    if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(t.front()) != std::string_view::npos) return false;
    // Keys start their lines, where "..." alone or before a blank ends the document ("---" is caught by its
    // "-" above).
    if (t == "..." || t.starts_with("... ")) return false;
    for (char c : t)
        if (c < 0x20 || c > 0x7e || std::string_view(",[]{}").find(c) != std::string_view::npos) return false;
    if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos) return false;
    // Words that YAML 1.1 tools read as booleans stay quoted, so such a tool reads the file the same way.
    static constexpr std::string_view kOld[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
    for (auto w : kOld)
        if (t == w) return false;
    Node n;
    n.kind = Kind::scalar;
    n.text = std::string(t);
    return resolve(n) == Type::string;
}

// The characters libyaml's reader takes as they stand anywhere in a stream; it refuses the others (C0 and
// C1 controls, DEL, U+FFFE, U+FFFF) even inside double quotes, so those must be escaped.
bool readable(char32_t c) {
    return c == 0x09 || c == 0x0a || c == 0x0d || (c >= 0x20 && c <= 0x7e) || c == 0x85 || (c >= 0xa0 && c <= 0xd7ff) ||
           (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

}  // namespace

std::string scalar(std::string_view text) {
    if (plain_is_safe(text)) return std::string(text);
    // YAML has no escape for a byte that is not UTF-8, so such bytes are written as U+FFFD.
    std::string t = utf8::lossy(text);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t start = pos;
        char32_t c = utf8::next(t, pos);
        char buf[16];
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            // Line breaks to libyaml even inside quotes, so they would be folded away if written as they are.
            case U'\u0085':
                out += "\\N";
                break;
            case U'\u2028':
                out += "\\L";
                break;
            case U'\u2029':
                out += "\\P";
                break;
            case U'\uFEFF':
                out += "\\uFEFF";
                break;
            default:
                if (readable(c)) {
                    out.append(t, start, pos - start);
                } else {
                    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
                    out += buf;
                }
        }
    }
    return out + "\"";
}

namespace {

// libyaml gives up on an implicit key longer than 1024 characters ("could not find expected ':'"); such
// a key is written in the explicit form "? key" with the ":" on the next line. Answers the key with its ":".
std::string key_colon(std::string_view key) {
    constexpr std::size_t kImplicitKeyLimit = 1024;
    std::string k = scalar(key);
    if (utf8::count(k) <= kImplicitKeyLimit) return k + ":";
    return "? " + k + "\n:";
}

}  // namespace

Writer& Writer::text(std::string_view key, std::string_view value) {
    out_ += key_colon(key) + " " + scalar(value) + "\n";
    return *this;
}

Writer& Writer::integer(std::string_view key, std::uint64_t value) {
    out_ += key_colon(key) + " " + std::to_string(value) + "\n";
    return *this;
}

Writer& Writer::boolean(std::string_view key, bool value) {
    out_ += key_colon(key) + (value ? " true\n" : " false\n");
    return *this;
}

Writer& Writer::null(std::string_view key) {
    out_ += key_colon(key) + " null\n";
    return *this;
}

Writer& Writer::texts(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) {
        out_ += key_colon(key) + " []\n";
        return *this;
    }
    out_ += key_colon(key) + "\n";
    for (const auto& v : values)
        out_ += "  - " + scalar(v) + "\n";
    return *this;
}

}  // namespace yaml

}  // namespace tarnwell::doc
