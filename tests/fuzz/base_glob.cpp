// The glob matcher on any pattern and path: no crash, and on short patterns it answers what a small
// backtracking matcher written from the syntax answers, refusals included.
//
// Input: the pattern, a line feed, then paths separated by line feeds.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/glob.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz.hpp"

using namespace tarnwell;

namespace {

// One element of a parsed pattern. The kind decides which fields count: c for lit, negated and
// ranges for cls, alts for alt.
struct Item {
    enum class Kind { lit, one, star, deep_prefix, deep_all, cls, alt } kind;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<std::vector<Item>> alts;
};
using Seq = std::vector<Item>;

// A recursive-descent reading of the syntax; nothing when the pattern is malformed.
class Reference {
public:
    // An object parses once, since the position only moves forward and is not reset.
    explicit Reference(std::u32string p) : p_(std::move(p)) {}

    std::optional<Seq> parse() {
        auto seq = sequence(0);
        if (!seq || i_ != p_.size()) return std::nullopt;  // a stray "}"
        return seq;
    }

private:
    // Reads items up to the end or to a delimiter, which it leaves unread for the caller. An empty
    // result is valid, as for the first branch of "{,a}"; nothing means the pattern is malformed.
    std::optional<Seq> sequence(int depth) {
        Seq seq;
        while (i_ < p_.size()) {
            char32_t c = p_[i_];
            // Outside a group a comma is an ordinary character, but "}" still stops the reading,
            // which leaves parse() short of the end and makes it refuse.
            if (c == U'}' || (c == U',' && depth > 0)) return seq;
            ++i_;
            if (c == U'\\') {
                if (i_ == p_.size()) return std::nullopt;
                seq.push_back({Item::Kind::lit, p_[i_++]});
            } else if (c == U'?') {
                seq.push_back({Item::Kind::one});
            } else if (c == U'*') {
                std::size_t run = 1;
                while (i_ < p_.size() && p_[i_] == U'*') {
                    ++run;
                    ++i_;
                }
                const bool at_start = seq.empty() || seq.back().kind == Item::Kind::deep_prefix ||
                                      (seq.back().kind == Item::Kind::lit && seq.back().c == U'/');
                if (run == 2 && at_start && i_ == p_.size()) {
                    seq.push_back({Item::Kind::deep_all});
                } else if (run == 2 && at_start && p_[i_] == U'/') {
                    ++i_;
                    seq.push_back({Item::Kind::deep_prefix});
                } else if (seq.empty() || seq.back().kind != Item::Kind::star) {
                    seq.push_back({Item::Kind::star});
                }
            } else if (c == U'[') {
                Item cls{Item::Kind::cls};
                if (i_ < p_.size() && (p_[i_] == U'!' || p_[i_] == U'^')) {
                    cls.negated = true;
                    ++i_;
                }
                // A "]" in first place is a member, also after "!" or "^": "[]a]" accepts "]" and
                // "a". Reaching the end of the pattern before the closing bracket refuses it.
                for (bool first = true;; first = false) {
                    if (i_ == p_.size()) return std::nullopt;
                    char32_t lo = p_[i_++];
                    if (lo == U']' && !first) break;
                    if (lo == U'\\') {
                        if (i_ == p_.size()) return std::nullopt;
                        lo = p_[i_++];
                    }
                    char32_t hi = lo;
                    // A "-" right before the closing bracket is a member, so "[a-]" accepts "a"
                    // and "-".
                    if (i_ + 1 < p_.size() && p_[i_] == U'-' && p_[i_ + 1] != U']') {
                        hi = p_[i_ + 1];
                        i_ += 2;
                        if (hi == U'\\') {
                            if (i_ == p_.size()) return std::nullopt;
                            hi = p_[i_++];
                        }
                        // A reversed range such as "[z-a]" refuses the whole pattern instead of
                        // matching nothing.
                        if (lo > hi) return std::nullopt;
                    }
                    cls.ranges.emplace_back(lo, hi);
                }
                seq.push_back(std::move(cls));
            } else if (c == U'{') {
                Item alt{Item::Kind::alt};
                for (;;) {
                    auto branch = sequence(depth + 1);
                    // The branch stopped either at the end, which means the group was never
                    // closed, or at a "," or "}", which is consumed below.
                    if (!branch || i_ == p_.size()) return std::nullopt;
                    alt.alts.push_back(std::move(*branch));
                    if (p_[i_++] == U'}') break;
                }
                seq.push_back(std::move(alt));
            } else {
                seq.push_back({Item::Kind::lit, c});
            }
        }
        return seq;
    }

    std::u32string p_;
    std::size_t i_ = 0;
};

using Cont = std::function<bool(std::size_t)>;

// Whether seq[k..] matches s from `at` so that `then` accepts where it ends.
bool match(const Seq& seq, std::size_t k, const std::u32string& s, std::size_t at, const Cont& then) {
    // At the end of a sequence the caller decides: for the whole pattern `then` tests for the end
    // of the path, for a group's branch it goes on with what follows the group.
    if (k == seq.size()) return then(at);
    const Item& it = seq[k];
    auto rest = [&](std::size_t to) { return match(seq, k + 1, s, to, then); };
    switch (it.kind) {
        case Item::Kind::lit:
            return at < s.size() && s[at] == it.c && rest(at + 1);
        case Item::Kind::one:
            return at < s.size() && s[at] != U'/' && rest(at + 1);
        case Item::Kind::cls: {
            // Even a negated class does not take a "/", so "[!a]" fails on it.
            if (at >= s.size() || s[at] == U'/') return false;
            bool in = false;
            for (auto [lo, hi] : it.ranges)
                in = in || (s[at] >= lo && s[at] <= hi);
            return in != it.negated && rest(at + 1);
        }
        case Item::Kind::star:
            // Tries the empty run first and then longer ones. The rest is tried before the slash
            // test, so a star may end right in front of a "/" but not pass it.
            for (std::size_t to = at;; ++to) {
                if (rest(to)) return true;
                if (to == s.size() || s[to] == U'/') return false;
            }
        case Item::Kind::deep_all:
            for (std::size_t to = at; to <= s.size(); ++to)
                if (rest(to)) return true;
            return false;
        case Item::Kind::deep_prefix:
            if (rest(at)) return true;  // no component at all
            for (std::size_t to = at; to < s.size(); ++to)
                if (s[to] == U'/' && rest(to + 1)) return true;
            return false;
        case Item::Kind::alt:
            // Passing `rest` along lets a later branch be tried when the text after the group
            // fails: for "{a,ab}c" on "abc", "a" leaves "bc" and fails, then "ab" succeeds.
            for (const auto& branch : it.alts)
                if (match(branch, 0, s, at, rest)) return true;
            return false;
    }
    return false;
}

// Works in code points, so that "?" or a class takes a whole character and not one byte of it.
std::u32string chars(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(utf8::next(text, pos));
    return out;
}

// Where "**" meets a group's "{", "," or "}" the two readings of "a whole component" part ways; such
// patterns are left out of the comparison.
bool comparable(std::string_view pattern) {
    // Backtracking can grow steeply with the number of stars and groups, so the length is bounded,
    // in bytes.
    if (pattern.size() > 16) return false;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '*' || pattern[i + 1] != '*') continue;
        auto brace = [](char c) { return c == '{' || c == '}' || c == ','; };
        if ((i > 0 && brace(pattern[i - 1])) || (i + 2 < pattern.size() && brace(pattern[i + 2]))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    auto nl = input.find('\n');
    std::string_view pattern = input.substr(0, nl);
    std::vector<std::string_view> paths;
    // Without a line feed there are no paths and only the parsing is tested; a line feed at the
    // very end adds an empty path.
    while (nl != std::string_view::npos) {
        input.remove_prefix(nl + 1);
        nl = input.find('\n');
        paths.push_back(input.substr(0, nl));
    }
    auto glob = Glob::parse(pattern);
    const bool compare = comparable(pattern) && utf8::valid(pattern);
    std::optional<Seq> ref;
    if (compare) ref = Reference(chars(pattern)).parse();
    if (compare)
        fuzz::check(glob.has_value() == ref.has_value(), "the matcher and the reference refuse the same patterns",
                    std::string(pattern) + (glob ? "" : "\n" + glob.error().text()));
    if (!glob) {
        fuzz::check(glob.error().text().starts_with("error parsing glob '"), "a refusal names the pattern");
        return 0;
    }
    for (auto path : paths) {
        // Runs before the filter below, so long paths and invalid UTF-8 still exercise the matcher
        // even though no answer is compared.
        const bool got = glob->matches(path);
        if (!compare || path.size() > 24 || !utf8::valid(path)) continue;
        const std::u32string s = chars(path);
        // The last continuation demands that the whole path is used up: "a" must not match "ab".
        const bool want = match(*ref, 0, s, 0, [&](std::size_t end) { return end == s.size(); });
        fuzz::check(got == want, "the matcher agrees with the reference",
                    "pattern '" + std::string(pattern) + "' path '" + std::string(path) + "': matcher says " +
                        (got ? "yes" : "no"));
    }
    return 0;
}
