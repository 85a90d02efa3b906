// Typed reading of the tree: core-schema resolution, paths, places and serde-style messages.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "doc/doc.hpp"

namespace tarnwell::doc {

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
    // An empty text has to fail, or a bare "-", "0x" or "0o" would count as an integer once its
    // prefix is cut off.
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_oct(char c) {
    return c >= '0' && c <= '7';
}

bool is_null_text(std::string_view t) {
    // An empty plain scalar is null as well. Only these spellings count, so "nULL" stays a string.
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> bool_text(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

bool is_int_text(std::string_view t) {
    // A sign is allowed for decimals only: "-0x1F" loses its sign below and then fails on the x.
    // Leading zeros do not mean octal, so "010" is ten and "0o10" is eight.
    if (t.starts_with("0x")) return all_of(t.substr(2), is_hex);
    if (t.starts_with("0o")) return all_of(t.substr(2), is_oct);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    return all_of(t, is_dec);
}

bool is_special_float(std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    return t == ".inf" || t == ".Inf" || t == ".INF";
}
bool is_nan_text(std::string_view t) {
    return t == ".nan" || t == ".NaN" || t == ".NAN";
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view t) {
    if (is_special_float(t) || is_nan_text(t)) return true;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_dec(t[i]))
        ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_dec(t[i]))
            ++i, ++frac_digits;
        // Digits may be absent on one side of the point but not on both: "5." and ".5" pass, "."
        // does not.
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < t.size() && is_dec(t[i]))
            ++i, ++exp_digits;
        // An exponent mark needs at least one digit, so "1e" and "1e+" remain strings.
        if (exp_digits == 0) return false;
    }
    // Anything left over refuses the text: in "1.2.3" the scan stops at the second point, at index
    // 3 of 5.
    return i == t.size();
}

// The unsigned magnitude of an integer text and its sign; nothing when it does not fit 64 bits.
std::optional<std::pair<bool, std::uint64_t>> int_parts(std::string_view t) {
    // This check guarantees at least one digit of the right base, so `t[0]` below exists and
    // cutting the prefix leaves something to convert.
    if (!is_int_text(t)) return std::nullopt;
    bool negative = false;
    int base = 10;
    if (t.starts_with("0x")) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.starts_with("0o")) {
        base = 8;
        t.remove_prefix(2);
    } else if (t[0] == '-' || t[0] == '+') {
        // The sign is taken off by hand because from_chars accepts no plus, and no minus for an
        // unsigned target. Keeping it apart also lets the magnitude of the smallest int64 fit.
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    // The syntax is already checked, so what fails here is overflow: 18446744073709551615 passes,
    // one more gives nothing.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return std::pair{negative, v};
}

std::string format_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation can run to more than 300 characters for very large or very small doubles,
    // which this buffer still holds.
    char buf[400];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s = ec == std::errc() ? std::string(buf, p) : std::to_string(d);
    // Keeps a whole number recognisable as a float in messages: 3 is printed as "3.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Rust's Debug form of a string: quotes and backslashes escaped, controls as \n, \t, \r, \0 or \u{..}.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string integer_text(std::string_view text) {
    auto parts = int_parts(text);
    // A number beyond 64 bits is quoted as it was written. Others are normalised to decimal:
    // "0x1F" gives 31, "+07" gives 7 and "-0" gives 0.
    if (!parts) return std::string(text);
    if (parts->first && parts->second != 0) return "-" + std::to_string(parts->second);
    return std::to_string(parts->second);
}

// Separates two failures: a node that is not an integer is an invalid type, an integer outside U
// is an invalid value. For u8, 300 gives "invalid value: integer `300`, expected u8". A minus is
// refused unless the magnitude is zero, and `out` is written only on success.
template <class U>
Status decode_unsigned(const Value& v, U& out, std::string_view what) {
    if (resolve(v.node()) != Type::integer) return std::unexpected(v.invalid_type(what));
    auto parts = int_parts(v.node().text);
    if (!parts || (parts->first && parts->second != 0) || parts->second > std::numeric_limits<U>::max())
        return std::unexpected(v.invalid_value("integer `" + integer_text(v.node().text) + "`", what));
    out = static_cast<U>(parts->second);
    return {};
}

}  // namespace

const Node* Node::find(std::string_view key) const {
    // The first of several equal keys wins. The pointer leads into `pairs`, so it holds only while
    // that vector is unchanged; null means that no scalar key matched.
    for (const auto& p : pairs)
        if (p.key.is_scalar() && p.key.text == key) return &p.value;
    return nullptr;
}

Type resolve(const Node& node) {
    switch (node.kind) {
        case Kind::null:
            return Type::null;
        case Kind::sequence:
            return Type::sequence;
        case Kind::mapping:
            return Type::mapping;
        case Kind::scalar:
            break;
    }
    // Quotes or a tag make a scalar a string whatever it spells, so "true" in quotes is no
    // boolean. The texts below are therefore tested for plain, untagged scalars only.
    if (node.style != Style::plain || !node.tag.empty()) return Type::string;
    const std::string& t = node.text;
    if (is_null_text(t)) return Type::null;
    if (bool_text(t)) return Type::boolean;
    // Integers must be tested before floats, because `is_float_text` also accepts bare digits such
    // as "12".
    if (is_int_text(t)) return Type::integer;
    if (is_float_text(t)) return Type::floating;
    return Type::string;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    auto parts = int_parts(text);
    if (!parts) return std::nullopt;
    auto [negative, mag] = *parts;
    constexpr auto max = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (mag > max) return std::nullopt;
        return std::int64_t(mag);
    }
    // The negative side reaches one further than the positive: 9223372036854775808 is allowed with
    // a minus only. That magnitude does not fit int64, so the minimum is returned directly instead
    // of being negated.
    if (mag > max + 1) return std::nullopt;
    return mag == max + 1 ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(mag);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    auto parts = int_parts(text);
    // "-0" is accepted as zero; any other negative number gives nothing.
    if (!parts || (parts->first && parts->second != 0)) return std::nullopt;
    return parts->second;
}

std::optional<double> parse_float(std::string_view text) {
    if (is_nan_text(text)) return std::numeric_limits<double>::quiet_NaN();
    if (is_special_float(text))
        return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Handles hex and octal, which the float conversion below does not read as such. The sign is
    // applied after the conversion, so "-0" gives negative zero. Decimal digits beyond 64 bits
    // fail here and go on to be read as a float, while such a hex text ends as nothing.
    if (auto parts = int_parts(text)) {
        double d = double(parts->second);
        return parts->first ? -d : d;
    }
    if (!is_float_text(text)) return std::nullopt;
    std::string_view t = text;
    // from_chars accepts a leading minus but no plus.
    if (t[0] == '+') t.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves d unchanged on overflow: answer the infinity or zero that the text stands for.
        bool negative = t[0] == '-';
        auto e = t.find_first_of("eE");
        bool tiny = e != std::string_view::npos && t.substr(e + 1).starts_with("-");
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -d : d;
    }
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return d;
}

std::string describe(const Node& node) {
    switch (resolve(node)) {
        case Type::null:
            return "unit value";
        case Type::boolean:
            // `resolve` used the same `bool_text` test, so the optional holds a value here. The
            // spelling is normalised: "TRUE" is described as `true`.
            return std::string("boolean `") + (*bool_text(node.text) ? "true" : "false") + "`";
        case Type::integer:
            return "integer `" + integer_text(node.text) + "`";
        case Type::floating:
            return "floating point `" + format_float(parse_float(node.text).value_or(0)) + "`";
        case Type::string:
            return "string " + debug_quote(node.text);
        case Type::sequence:
            return "sequence";
        case Type::mapping:
            return "map";
    }
    return "unit value";
}

// ---------------------------------------------------------------------------------------------------------------

Value Value::item(std::size_t index) const {
    // The copy carries the strict flag and the path down to the child, so "jobs" becomes "jobs[2]"
    // for index 2. Only a pointer to the node is kept, so the tree must outlive each Value. `at`
    // throws when the index is out of range.
    Value v = *this;
    v.node_ = &node_->items.at(index);
    v.path_ += '[';
    v.path_ += std::to_string(index);
    v.path_ += ']';
    return v;
}

Value Value::member(std::string_view key, const Node& value) const {
    Value v = *this;
    v.node_ = &value;
    // No dot at the root: "name" under an empty path stays "name", under "jobs[2]" it becomes
    // "jobs[2].name". The key is not looked up; the caller passes the node that belongs to it.
    if (!v.path_.empty()) v.path_ += '.';
    v.path_ += key;
    return v;
}

Value Value::at(const Node& other) const {
    // Only the node changes, not the path: an error about a key is placed at that key but still
    // names the mapping around it.
    Value v = *this;
    v.node_ = &other;
    return v;
}

Value Value::strict_copy() const {
    Value v = *this;
    // Values derived from this copy through `item`, `member` or `at` are strict too, as each of
    // them starts from a copy.
    v.strict_ = true;
    return v;
}

Error Value::error_at(std::string_view message, const Mark& mark) const {
    std::string text;
    if (!path_.empty()) {
        text += path_;
        text += ": ";
    }
    text += message;
    if (mark.offset != 0) {
        text += " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
    }
    return Error(std::move(text));
}

Error Value::error(std::string_view message) const {
    return error_at(message, node_->mark);
}

Error Value::invalid_type(std::string_view what) const {
    return error("invalid type: " + describe(*node_) + ", expected " + std::string(what));
}

Error Value::invalid_value(std::string_view unexpected, std::string_view what) const {
    return error("invalid value: " + std::string(unexpected) + ", expected " + std::string(what));
}

std::string expected_list(const std::vector<std::string_view>& names) {
    // A single name stands alone as `a`; two give "one of `a`, `b`".
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string expected_list(std::initializer_list<std::string_view> names) {
    return expected_list(std::vector<std::string_view>(names));
}

// ---------------------------------------------------------------------------------------------------------------

Result<std::string> string_only(const Value& v) {
    // Refuses plain numbers, booleans and nulls whether or not the Value is strict, unlike
    // `decode` into a string.
    if (resolve(v.node()) != Type::string) return std::unexpected(v.invalid_type("a string"));
    return v.node().text;
}

namespace {
Status decode_text(const Value& v, std::string& out, std::string_view what) {
    // A lenient Value gives any scalar's text as it was written, so a plain 1.10 is read as "1.10"
    // and not as a rounded number. A strict one demands a node that resolves to a string, which
    // leaves plain numbers and booleans to other forms of an untagged value.
    if (v.strict() ? resolve(v.node()) != Type::string : !v.node().is_scalar())
        return std::unexpected(v.invalid_type(what));
    out = v.node().text;
    return {};
}
}  // namespace

Status decode(const Value& v, std::string& out) {
    return decode_text(v, out, "a string");
}

Status decode(const Value& v, std::filesystem::path& out) {
    std::string text;
    if (auto s = decode_text(v, text, "path string"); !s) return s;
    out = std::filesystem::path(std::move(text));
    return {};
}

Status decode(const Value& v, bool& out) {
    // A quoted "true" resolves to a string and is refused here, even when the Value is not strict.
    if (resolve(v.node()) != Type::boolean) return std::unexpected(v.invalid_type("a boolean"));
    out = *bool_text(v.node().text);
    return {};
}

Status decode(const Value& v, std::uint8_t& out) {
    return decode_unsigned(v, out, "u8");
}
Status decode(const Value& v, std::uint16_t& out) {
    return decode_unsigned(v, out, "u16");
}
Status decode(const Value& v, std::uint32_t& out) {
    return decode_unsigned(v, out, "u32");
}
Status decode(const Value& v, std::uint64_t& out) {
    return decode_unsigned(v, out, "u64");
}

Status decode(const Value& v, std::int64_t& out) {
    if (resolve(v.node()) != Type::integer) return std::unexpected(v.invalid_type("i64"));
    auto n = parse_signed(v.node().text);
    // The type was right, so only the range can have failed: 9223372036854775808 is an invalid
    // value, not an invalid type.
    if (!n) return std::unexpected(v.invalid_value("integer `" + integer_text(v.node().text) + "`", "i64"));
    out = *n;
    return {};
}

Status decode(const Value& v, double& out) {
    Type t = resolve(v.node());
    // Integers count as floats too: a plain 3 is read as 3.0, while a quoted "3" is refused.
    if (t != Type::integer && t != Type::floating) return std::unexpected(v.invalid_type("f64"));
    out = parse_float(v.node().text).value_or(0);
    return {};
}

Status decode(const Value& v, Node& out) {
    // Copies the whole subtree without looking at its type, for callers that interpret it later.
    out = v.node();
    return {};
}

Result<std::size_t> variant(const Value& v, std::initializer_list<std::string_view> names, std::string_view what) {
    // The same strict and lenient rule as in `decode_text`: leniently, a plain `true` or `12` can
    // name a variant.
    if (v.strict() ? resolve(v.node()) != Type::string : !v.node().is_scalar())
        return std::unexpected(v.invalid_type(what));
    const std::string& word = v.node().text;
    std::size_t i = 0;
    for (auto name : names) {
        // The answer is the position in `names`, so the caller's order of names gives each index
        // its meaning. The comparison is exact, including case.
        if (name == word) return i;
        ++i;
    }
    return std::unexpected(v.error("unknown variant `" + word + "`, expected " + expected_list(names)));
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
// Walks the mapping in document order and hands each value to the reader of its field, stopping at
// the first failure. Fields read before that have already been written to their targets, so the
// caller should not use a partly filled result.
Status read_fields(const Value& v, std::string_view name, Unknown mode, const Field* fields, std::size_t count) {
    const Node& map = v.node();
    if (!map.is_mapping()) return std::unexpected(v.invalid_type("struct " + std::string(name)));
    std::vector<bool> seen(count, false);
    for (const auto& p : map.pairs) {
        // `at` moves the error to the key; otherwise it would point at the start of the mapping.
        if (!p.key.is_scalar()) return std::unexpected(v.at(p.key).invalid_type("field identifier"));
        const std::string& key = p.key.text;
        std::size_t i = 0;
        while (i < count && fields[i].key != key)
            ++i;
        if (i == count) {
            // Ignored keys leave before the duplicate check, so they may repeat.
            if (mode == Unknown::ignore) continue;
            std::vector<std::string_view> names;
            names.reserve(count);
            for (std::size_t j = 0; j < count; ++j)
                names.push_back(fields[j].key);
            return std::unexpected(
                v.error_at("unknown field `" + key + "`, expected " + expected_list(names), p.key.mark));
        }
        // The tree keeps both of two equal keys, which is why a repeat can be noticed here. The
        // reader has run for the first one only.
        if (seen[i]) return std::unexpected(v.error("duplicate field `" + key + "`"));
        seen[i] = true;
        if (auto s = fields[i].read(v.member(key, p.value)); !s) return s;
    }
    // Missing fields are looked for only after all pairs have been read, so an error in a present
    // field is reported first. Among several missing ones, the first in the order of `fields` is
    // named.
    for (std::size_t i = 0; i < count; ++i)
        if (fields[i].required && !seen[i])
            return std::unexpected(v.error("missing field `" + std::string(fields[i].key) + "`"));
    return {};
}
}  // namespace

Status read_struct(const Value& v, std::string_view name, Unknown mode, std::initializer_list<Field> fields) {
    return read_fields(v, name, mode, fields.begin(), fields.size());
}

Status read_struct(const Value& v, std::string_view name, Unknown mode, const std::vector<Field>& fields) {
    return read_fields(v, name, mode, fields.data(), fields.size());
}

Status untagged(const Value& v, std::string_view name,
                std::initializer_list<std::function<Status(const Value&)>> forms) {
    // Without strictness a text form would accept a plain 12 before an integer form got its turn.
    Value strict = v.strict_copy();
    for (const auto& form : forms)
        if (form(strict)) return {};
    return std::unexpected(v.error("data did not match any variant of untagged enum " + std::string(name)));
}

}  // namespace tarnwell::doc
