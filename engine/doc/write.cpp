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
                if (c < 0x20 || c == 0x7f) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
                    out += buf;
                } else {
                    out.append(t, start, pos - start);
                }
        }
    }
    return out + "\"";
}

Writer& Writer::text(std::string_view key, std::string_view value) {
    out_ += scalar(key) + ": " + scalar(value) + "\n";
    return *this;
}

Writer& Writer::integer(std::string_view key, std::uint64_t value) {
    out_ += scalar(key) + ": " + std::to_string(value) + "\n";
    return *this;
}

Writer& Writer::boolean(std::string_view key, bool value) {
    out_ += scalar(key) + (value ? ": true\n" : ": false\n");
    return *this;
}

Writer& Writer::null(std::string_view key) {
    out_ += scalar(key) + ": null\n";
    return *this;
}

Writer& Writer::texts(std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) {
        out_ += scalar(key) + ": []\n";
        return *this;
    }
    out_ += scalar(key) + ":\n";
    for (const auto& v : values)
        out_ += "  - " + scalar(v) + "\n";
    return *this;
}

}  // namespace yaml

}  // namespace tarnwell::doc
