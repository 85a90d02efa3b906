// The request decoder on any text: percent-decoding, query strings and integers, each against a plain
// reference written from its contract.
#include <limits>
#include <string>
#include <type_traits>

#include "api/api.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz.hpp"

using namespace tarnwell;

namespace {

// Makes one pass from the left and never fails: a "%" without two hex digits after it is copied as
// text. What was decoded is not decoded again, so "%2541" gives "%41".
std::string reference_decode(std::string_view s, bool plus_is_space) {
    auto hex = [](char c) -> int {
        const std::string_view digits = "0123456789abcdef";
        // Folds only A to F to lower case, then takes the place in the digits as the value: "B"
        // becomes "b", found at 11.
        auto at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
        return at == std::string_view::npos ? -1 : static_cast<int>(at);
    };
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // The length test keeps both digit reads within the text, so a final "%4" is copied as it
        // stands.
        if (s[i] == '%' && s.size() - i >= 3 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 3;
        } else {
            // Only a literal "+" turns into a space; "%2B" was handled above and stays a plus.
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
            ++i;
        }
    }
    return out;
}

// The integer readers' contract: an optional sign, then one digit or more, within the type.
template <class T>
std::expected<T, std::string> reference_int(std::string_view s) {
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    const bool neg = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    // One sign at most was removed, so "+-1" fails here, as does a lone "-". Unsigned types refuse
    // every minus, even "-0".
    if (s.empty() || (neg && std::is_unsigned_v<T>) || s.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("invalid digit found in string");
    unsigned __int128 v = 0;
    // The cap lies above every 64-bit limit, and ten times it plus nine still fits 128 bits. A
    // very long number therefore stays too large instead of wrapping round to a small one.
    constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 80;
    for (char c : s)
        if ((v = v * 10 + static_cast<unsigned>(c - '0')) > kCap) v = kCap;
    // The negative side reaches one further: for 64 bits, 9223372036854775808 is accepted only
    // after a minus.
    const unsigned __int128 limit = neg ? static_cast<unsigned __int128>(std::numeric_limits<T>::max()) + 1
                                        : static_cast<unsigned __int128>(std::numeric_limits<T>::max());
    if (v > limit)
        return std::unexpected(neg ? "number too small to fit in target type"
                                   : "number too large to fit in target type");
    if (neg) return static_cast<T>(-static_cast<__int128>(v));
    return static_cast<T>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    for (bool plus : {false, true})
        fuzz::check(api::pct_decode(input, plus) == reference_decode(input, plus),
                    "percent-decoding as the contract says");

    const auto q = api::parse_query(input);
    std::size_t pieces = 0;
    // Empty pieces are skipped, so "a&&b" counts two pairs and an empty input none.
    for (std::size_t start = 0; start <= input.size();) {
        auto amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        if (amp > start) {
            const auto piece = input.substr(start, amp - start);
            fuzz::check(pieces < q.size(), "every piece of the query is a pair");
            const auto eq = piece.find('=');
            // The piece is split before it is decoded, and at its first "=" only: "a%3Db=c=d" has
            // the key "a=b" and the value "c=d". Without "=", the whole piece is the key.
            const auto key = utf8::lossy(reference_decode(piece.substr(0, eq), true));
            const auto value = eq == std::string_view::npos ? std::string()
                                                            : utf8::lossy(reference_decode(piece.substr(eq + 1), true));
            fuzz::check(q[pieces].first == key && q[pieces].second == value, "a query pair as the contract says",
                        std::string(piece));
            ++pieces;
        }
        start = amp + 1;
    }
    // The loop only looks for the pairs it expects; this catches extra ones after them.
    fuzz::check(pieces == q.size(), "no query pair comes from nowhere");

    const auto i = api::parse_i64(input);
    fuzz::check(i == reference_int<std::int64_t>(input), "signed integers as the contract says", std::string(input));
    const auto u = api::parse_u64(input);
    fuzz::check(u == reference_int<std::uint64_t>(input), "unsigned integers as the contract says", std::string(input));
    return 0;
}
