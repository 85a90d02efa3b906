// The lenient request decoder: percent escapes, query strings and integers. Boost.URL refuses targets
// that the API must take ("%zz", "|", "{"), so the few rules are written out here.
#include <algorithm>
#include <charconv>

#include "api/api.hpp"
#include "base/utf8.hpp"

namespace tarnwell::api {

namespace {

// Turns raw request text into typed values and checks which characters a value holds. A query
// string is first split and decoded into key and value pairs, kept in order; a list of fields is
// then matched against those pairs, each field carrying a reader that writes into the caller's
// variable. Failures come back as message text, so an empty optional means success. No state is
// kept between calls.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <class T>
std::expected<T, std::string> parse_int(std::string_view s) {
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    const bool neg = s[0] == '-';
    std::string_view digits = (neg || s[0] == '+') ? s.substr(1) : s;
    // A minus sign fails here for unsigned types, even "-0". A second sign, as in "+-5", fails as
    // a non-digit.
    if (digits.empty() || (neg && !std::is_signed_v<T>) ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected("invalid digit found in string");
    // from_chars takes '-' but never '+'.
    std::string_view text = neg ? s : digits;
    T v{};
    // The digits are already checked, so range is the only failure left: for 64-bit signed,
    // "9223372036854775808" is one too large.
    if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc::result_out_of_range)
        return std::unexpected(neg ? "number too small to fit in target type"
                                   : "number too large to fit in target type");
    return v;
}

}  // namespace

std::string pct_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int h = 0, l = 0;
        // An incomplete or non-hex escape is copied as it stands: "%zz" and a final "%4" stay
        // unchanged. Output is not decoded again, so "%2541" gives "%41".
        if (s[i] == '%' && i + 2 < s.size() && (h = hex(s[i + 1])) >= 0 && (l = hex(s[i + 2])) >= 0) {
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
        }
    }
    return out;
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view s) {
    return parse_int<std::int64_t>(s);
}
std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
    return parse_int<std::uint64_t>(s);
}

// Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
// Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
Query parse_query(std::string_view raw) {
    Query out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        auto piece = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto key = piece.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        out.emplace_back(utf8::lossy(pct_decode(key, true)), utf8::lossy(pct_decode(value, true)));
    }
    return out;
}

// Keys that match no field are skipped, even when repeated. The first error ends the pass, but
// fields read before it have already been written.
std::optional<std::string> read_query(const Query& q, std::initializer_list<QueryField> fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : q) {
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (f.key == key) {
                if (seen[i]) return "duplicate field `" + key + "`";
                seen[i] = true;
                if (auto err = f.read(value)) return key + ": " + *err;
                break;
            }
            ++i;
        }
    }
    return std::nullopt;
}

QueryField query_text(std::string_view key, std::optional<std::string>& out) {
    // The reader holds a reference, so `out` must outlive the field.
    return {key, [&out](const std::string& v) -> std::optional<std::string> {
                out = v;
                return std::nullopt;
            }};
}

std::optional<std::string> read_required_text(const Query& q, std::string_view key, std::string& out) {
    std::optional<std::string> value;
    if (auto err = read_query(q, {query_text(key, value)})) return err;
    // "key=" counts as present and yields an empty string; `out` is untouched on either error.
    if (!value) return "missing field `" + std::string(key) + "`";
    out = std::move(*value);
    return std::nullopt;
}

QueryField query_i64(std::string_view key, std::optional<std::int64_t>& out) {
    return {key, [&out](const std::string& v) -> std::optional<std::string> {
                auto n = parse_i64(v);
                if (!n) return n.error();
                out = *n;
                return std::nullopt;
            }};
}

// With no optional here, an absent key leaves the caller's initial value in place as the default.
QueryField query_u64(std::string_view key, std::uint64_t& out) {
    return {key, [&out](const std::string& v) -> std::optional<std::string> {
                auto n = parse_u64(v);
                if (!n) return n.error();
                out = *n;
                return std::nullopt;
            }};
}

bool header_value_ok(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and count as controls;
        // unsigned, they pass.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// Stricter than `header_value_ok`: bytes from 0x80 up fail too.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

}  // namespace tarnwell::api
