/*
 * Appends JSON to the caller's string as the calls come. Each value passes through `before_value`,
 * which writes the comma its level needs, while `key` writes its own comma and tells the next
 * value to go without. The commas rest on a stack of bits packed into one integer, shifted as
 * levels open and close. Calls must balance and keys must ascend; debug builds keep a second stack
 * to check this, while release builds check only the depth.
 */
#include "doc/json_text.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"
#include "doc/doc.hpp"

namespace tarnwell::doc::json {

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "tarnwell: JSON writer: %s\n", what);
    std::abort();
}

// `text` with the dump's escapes; bytes at or above 0x80 are written as they are.
void append_escaped(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = 0;  // the start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
        // character without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the run before the escaped byte and restarts it behind: for `a"b` this appends
        // `a`, the switch appends `\"`, and the append after the loop writes `b`.
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text, plain, text.size() - plain);
}

bool ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

void append_text(std::string& out, std::string_view text) {
    // Well-formed UTF-8 is written by the dump byte for byte, escapes aside; only the dump's own decoder
    // replaces ill-formed bytes exactly as every other answer of the API does.
    if (!ascii(text) && !utf8::valid(text)) {
        // The dump writes the quotes too, so this path must return before they are added below.
        out += dump(nlohmann::json(std::string(text)));
        return;
    }
    out += '"';
    append_escaped(out, text);
    out += '"';
}

void Writer::before_value() {
    // `key` has already written the comma and marked the level as filled.
    if (after_key_) {
        after_key_ = false;
        return;
    }
#ifndef NDEBUG
    if (!levels_.empty() && levels_.back().is_object) broken("a value in an object without its key");
#endif
    if (depth_ > 0) {
        if (filled_ & 1) out_ += ',';
        filled_ |= 1;
    }
}

void Writer::open(bool is_object) {
    // Must come before the shift, because the comma and the filled bit belong to the parent level.
    before_value();
    // Checked in release builds too, as unlimited shifts would push the outer levels' bits out of
    // `filled_`.
    if (depth_ >= 63) broken("nested too deep");
    out_ += is_object ? '{' : '[';
    ++depth_;
    filled_ <<= 1;
#ifndef NDEBUG
    levels_.push_back({is_object, std::nullopt});
#endif
}

void Writer::close(bool is_object) {
#ifndef NDEBUG
    if (levels_.empty() || levels_.back().is_object != is_object) broken("an end that does not match");
    if (after_key_) broken("a key without its value");
    levels_.pop_back();
#endif
    out_ += is_object ? '}' : ']';
    --depth_;
    // A parent's bit comes back into the lowest place; it was set when this level opened, so the
    // next sibling gets its comma.
    filled_ >>= 1;
}

Writer& Writer::object() {
    open(true);
    return *this;
}

Writer& Writer::end_object() {
    close(true);
    return *this;
}

Writer& Writer::array() {
    open(false);
    return *this;
}

Writer& Writer::end_array() {
    close(false);
    return *this;
}

Writer& Writer::key(std::string_view key) {
#ifndef NDEBUG
    if (levels_.empty() || !levels_.back().is_object) broken("a key outside an object");
    if (after_key_) broken("a key without its value");
    auto& last = levels_.back().last_key;
    if (last && !(std::string_view(*last) < key)) {
        std::fprintf(stderr, "tarnwell: JSON writer: key \"%.*s\" after \"%s\"\n", static_cast<int>(key.size()),
                     key.data(), last->c_str());
        std::abort();
    }
    last = std::string(key);
#endif
    if (filled_ & 1) out_ += ',';
    filled_ |= 1;
    append_text(out_, key);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    append_text(out_, text);
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::nullptr_t) {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::number(std::int64_t n) {
    before_value();
    // Both 64-bit types need at most 20 characters, sign included, so the conversion cannot fail
    // and `ec` goes unread.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
    return *this;
}

Writer& Writer::number(std::uint64_t n) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
    return *this;
}

Writer& Writer::value(const std::map<std::string, std::string>& members) {
    object();
    for (const auto& [k, v] : members)
        key(k).value(v);
    return end_object();
}

Writer& Writer::raw(std::string_view json) {
    // The text goes out unescaped, so it must be exactly one whole value; only the comma before it
    // is handled here.
    before_value();
    out_ += json;
    return *this;
}

}  // namespace tarnwell::doc::json
