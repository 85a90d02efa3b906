// The pattern is parsed into a small tree, then compiled into a Thompson automaton that is run over the
// path with a set of live states, so matching never backtracks: its cost is bounded by the path's length
// times the number of states, whatever the pattern.
#include "base/glob.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace tarnwell {

// Glob::parse hands the pattern to Parser, which yields a sequence of Items, and Compiler flattens
// that tree into one vector of these states, linked by index rather than by pointer. Glob::matches
// then decodes a path character by character and keeps the set of states still alive. Lit, Any and
// Class consume one character and go on at `out`; Split consumes nothing and leads to both `out`
// and `out2`; Match has no way on and marks success. Since the vector is const after parsing,
// matching keeps its working state in local variables.
struct Glob::Node {
    enum class Kind : std::uint8_t { Lit, Any, Class, Split, Match };
    Kind kind = Kind::Match;
    bool crosses_slash = false;  // Any: also matches "/"
    bool negated = false;        // Class
    char32_t c = 0;              // Lit
    std::uint32_t out = 0, out2 = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
};

namespace {

using Node = Glob::Node;

// Declared ahead because Item holds sequences of itself; std::vector may be named with an element
// type that is still incomplete.
struct Item;
using Seq = std::vector<Item>;

// One element of the parsed pattern. `c` belongs to Lit, `negated` and `ranges` to Class, `alts`
// to Alt, which gets one sequence per branch, an empty branch included. `kind` stands first so
// that `{Item::Kind::Lit, c}` fills it and the character in order.
struct Item {
    enum class Kind { Lit, One, Star, DeepPrefix, DeepAll, Class, Alt } kind;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<Seq> alts;
};

class Parser {
public:
    // Decoding the whole pattern first makes `pos_` count characters, so looking ahead or stepping
    // over an escaped character is plain index arithmetic even for multi-byte text.
    explicit Parser(std::string_view pattern) : text_(pattern) {
        for (std::size_t pos = 0; pos < text_.size();)
            chars_.push_back(utf8::next(text_, pos));
    }

    Result<Seq> parse() {
        auto seq = parse_seq(0);
        if (!seq) return seq;
        // At depth 0 a comma is literal, so the sequence ends early only at a "}" that no group
        // opened, as in "a}b".
        if (pos_ < chars_.size()) return error("unopened alternate group; missing '{'");
        return seq;
    }

private:
    std::unexpected<Error> error(std::string_view what) const {
        return fail("error parsing glob '" + std::string(text_) + "': " + std::string(what));
    }

    bool at_end() const { return pos_ >= chars_.size(); }

    // Stops before a "," or "}" that belongs to an enclosing group (depth > 0), or before a stray "}".
    Result<Seq> parse_seq(int depth) {
        Seq seq;
        while (!at_end()) {
            const char32_t c = chars_[pos_];
            // The delimiter is left unread: the group loop below, or parse(), decides what it
            // means.
            if (c == U'}' || (c == U',' && depth > 0)) break;
            ++pos_;
            switch (c) {
                case U'\\':
                    if (at_end()) return error("dangling '\\'");
                    // Pushed as a Lit whatever it is, so "\*" is a plain star and "\{" opens no
                    // group.
                    seq.push_back({Item::Kind::Lit, chars_[pos_++]});
                    break;
                case U'?':
                    seq.push_back({Item::Kind::One});
                    break;
                case U'*':
                    add_star(seq, depth);
                    break;
                case U'[': {
                    auto item = parse_class();
                    if (!item) return std::unexpected(std::move(item.error()));
                    seq.push_back(std::move(*item));
                    break;
                }
                case U'{': {
                    // Bounds the recursion here and in Compiler, which descends once per nested
                    // group. Depth counts from 0, so 64 groups may be open at once and the 65th is
                    // refused.
                    if (depth >= Glob::kMaxNesting)
                        return error("alternate groups nested too deeply; at most " +
                                     std::to_string(Glob::kMaxNesting) + " levels");
                    Item alt{Item::Kind::Alt};
                    for (;;) {
                        auto branch = parse_seq(depth + 1);
                        if (!branch) return branch;
                        alt.alts.push_back(std::move(*branch));
                        if (at_end()) return error("unclosed alternate group; missing '}'");
                        // A branch that ended before the end of the pattern stopped at "," or "}",
                        // so this one read consumes the delimiter. "{a,}" therefore parses a last,
                        // empty branch before it leaves the loop.
                        if (chars_[pos_++] == U'}') break;  // else it was ","
                    }
                    seq.push_back(std::move(alt));
                    break;
                }
                default:
                    seq.push_back({Item::Kind::Lit, c});
            }
        }
        return seq;
    }

    // A "**" is a whole component when it starts its sequence or follows a "/" (also the one a "**/" took
    // with it) and is followed by the end, a "/" (taken with it) or the end of its alternative; any other
    // star is an ordinary one.
    void add_star(Seq& seq, int depth) {
        // The star itself is already consumed, so `chars_[pos_]` is the character after it. Each
        // branch of a group has its own sequence, so a "**" opening a branch counts as starting a
        // component, whatever stands before the group.
        const bool starts_component = seq.empty() || seq.back().kind == Item::Kind::DeepPrefix ||
                                      (seq.back().kind == Item::Kind::Lit && seq.back().c == U'/');
        if (starts_component && !at_end() && chars_[pos_] == U'*') {
            const std::size_t after = pos_ + 1;
            const bool at_close =
                after >= chars_.size() || (depth > 0 && (chars_[after] == U',' || chars_[after] == U'}'));
            if (at_close) {
                pos_ = after;
                seq.push_back({Item::Kind::DeepAll});
                return;
            }
            if (chars_[after] == U'/') {
                pos_ = after + 1;
                seq.push_back({Item::Kind::DeepPrefix});
                return;
            }
        }
        // Adjacent stars collapse into one: for "a**" the first call pushes a Star and the second
        // ends here.
        if (!seq.empty() && seq.back().kind == Item::Kind::Star) return;  // "**" inside a component
        seq.push_back({Item::Kind::Star});
    }

    // Entered with "[" already consumed; a single character is stored as a range whose two ends
    // are equal, so accepts() has one test for both.
    Result<Item> parse_class() {
        Item item{Item::Kind::Class};
        if (!at_end() && (chars_[pos_] == U'!' || chars_[pos_] == U'^')) {
            item.negated = true;
            ++pos_;
        }
        bool first = true;
        for (;;) {
            if (at_end()) return error("unclosed character class; missing ']'");
            char32_t lo = chars_[pos_++];
            // Only an unescaped "]" past the first place closes the class: "[]a]" holds "]" and
            // "a", and so does its negation "[!]a]", as the "!" is consumed before `first` is set.
            if (lo == U']' && !first) break;
            first = false;
            if (lo == U'\\') {
                if (at_end()) return error("unclosed character class; missing ']'");
                lo = chars_[pos_++];
            }
            char32_t hi = lo;
            // A "-" makes a range only with a character other than "]" after it: "[a-z]" gives one
            // range, while "[a-]" gives "a" and then "-". The size test also keeps the two reads
            // that follow within bounds.
            if (pos_ + 1 < chars_.size() && chars_[pos_] == U'-' && chars_[pos_ + 1] != U']') {
                ++pos_;
                hi = chars_[pos_++];
                if (hi == U'\\') {
                    if (at_end()) return error("unclosed character class; missing ']'");
                    hi = chars_[pos_++];
                }
                if (lo > hi) {
                    std::string what = "invalid range; '";
                    utf8::append(what, lo);
                    what += "' > '";
                    utf8::append(what, hi);
                    what += "'";
                    return error(what);
                }
            }
            item.ranges.emplace_back(lo, hi);
        }
        return item;
    }

    std::string_view text_;
    std::u32string chars_;
    std::size_t pos_ = 0;
};

// Builds the automaton from back to front: each compile call is told the state that follows and
// answers its own first state, so a successor's index is known before it is needed.
class Compiler {
public:
    std::vector<Node> nodes;

    std::uint32_t add(Node n) {
        nodes.push_back(std::move(n));
        return static_cast<std::uint32_t>(nodes.size() - 1);
    }

    // Compiles `seq` so that its last item continues at `next`; answers the first state.
    std::uint32_t compile(const Seq& seq, std::uint32_t next) {
        // For "ab" with Match at 0, "b" becomes state 1 leading to 0 and "a" state 2 leading to 1,
        // so 2 is answered. An empty sequence answers `next` unchanged, which is how an empty
        // branch matches nothing and goes on.
        for (auto it = seq.rbegin(); it != seq.rend(); ++it)
            next = compile(*it, next);
        return next;
    }

    std::uint32_t split(std::uint32_t a, std::uint32_t b) {
        Node n{Node::Kind::Split};
        n.out = a;
        n.out2 = b;
        return add(std::move(n));
    }

    std::uint32_t any_loop(bool crosses_slash, std::uint32_t next) {
        // The Split and its Any point at each other, so the Split is made first with a placeholder
        // 0 for `out`. Its `out2` leaves the loop at once, which lets a star match an empty run.
        const std::uint32_t loop = split(0, next);
        Node any{Node::Kind::Any};
        any.crosses_slash = crosses_slash;
        any.out = loop;
        // add() may reallocate `nodes`, so the loop state is reached by index again, after the
        // call has finished, and never through a reference kept across it.
        nodes[loop].out = add(std::move(any));
        return loop;
    }

    std::uint32_t compile(const Item& item, std::uint32_t next) {
        switch (item.kind) {
            case Item::Kind::Lit: {
                Node n{Node::Kind::Lit};
                n.c = item.c;
                n.out = next;
                return add(std::move(n));
            }
            case Item::Kind::One: {
                Node n{Node::Kind::Any};
                n.out = next;
                return add(std::move(n));
            }
            case Item::Kind::Star:
                return any_loop(false, next);
            case Item::Kind::DeepAll:
                return any_loop(true, next);
            case Item::Kind::DeepPrefix: {
                // Zero components, or anything followed by "/".
                Node slash{Node::Kind::Lit};
                slash.c = U'/';
                slash.out = next;
                const std::uint32_t tail = any_loop(true, add(std::move(slash)));
                return split(next, tail);
            }
            case Item::Kind::Class: {
                Node n{Node::Kind::Class};
                n.negated = item.negated;
                n.ranges = item.ranges;
                n.out = next;
                return add(std::move(n));
            }
            case Item::Kind::Alt: {
                // Branches are folded from the last to the first: {a,b,c} becomes split(a,
                // split(b, c)). All of them continue at the same `next`, so what follows the group
                // is compiled once. The parser stores at least one branch, so back() is valid.
                std::uint32_t start = compile(item.alts.back(), next);
                for (std::size_t i = item.alts.size() - 1; i-- > 0;)
                    start = split(compile(item.alts[i], next), start);
                return start;
            }
        }
        return next;
    }
};

// Tells whether state `n` can consume `c`. Match falls to the default and answers false, so a path
// with characters left over drops that state, and the whole path has to match.
bool accepts(const Node& n, char32_t c) {
    switch (n.kind) {
        case Node::Kind::Lit:
            return n.c == c;
        case Node::Kind::Any:
            return n.crosses_slash || c != U'/';
        case Node::Kind::Class: {
            // Tested before the ranges, since otherwise a negated class such as "[!a]" would
            // accept the separator.
            if (c == U'/') return false;
            bool in = false;
            for (const auto& [lo, hi] : n.ranges)
                in = in || (c >= lo && c <= hi);
            return in != n.negated;
        }
        default:
            return false;
    }
}

}  // namespace

Result<Glob> Glob::parse(std::string_view pattern) {
    auto seq = Parser(pattern).parse();
    if (!seq) return std::unexpected(std::move(seq.error()));
    Compiler compiler;
    // Match is added first because compilation runs backwards and needs the final state as its
    // first continuation.
    const std::uint32_t match = compiler.add(Node{Node::Kind::Match});
    const std::uint32_t start = compiler.compile(*seq, match);
    Glob glob;
    glob.pattern_ = std::string(pattern);
    glob.start_ = start;
    glob.nodes_ = std::make_shared<const std::vector<Node>>(std::move(compiler.nodes));
    return glob;
}

// For "a*" on "ab", "a" leads to the star's loop, leaving its Any state and Match alive; "b" keeps
// both, so the answer is true. On "a/" neither accepts the slash, the set empties and the answer
// is false.
bool Glob::matches(std::string_view path) const {
    const std::vector<Node>& nodes = *nodes_;
    // `mark` records the generation in which a state was last added, so raising the number clears
    // the set without touching the vector. Generations in use start at 1, as 0 means not yet
    // visited.
    std::vector<std::uint32_t> mark(nodes.size(), 0);
    std::uint32_t generation = 0;
    std::vector<std::uint32_t> current, following, stack;

    // Adds `s` and everything reachable from it without consuming a character.
    auto add_closure = [&](std::vector<std::uint32_t>& set, std::uint32_t s) {
        stack.push_back(s);
        while (!stack.empty()) {
            const std::uint32_t id = stack.back();
            stack.pop_back();
            // Drops states reached by several ways, so one step handles each state at most once;
            // it also ends the walk should Splits lead back to each other, as nested stars cannot
            // grow the set.
            if (mark[id] == generation) continue;
            mark[id] = generation;
            if (nodes[id].kind == Node::Kind::Split) {
                stack.push_back(nodes[id].out2);
                stack.push_back(nodes[id].out);
            } else {
                set.push_back(id);
            }
        }
    };

    ++generation;
    add_closure(current, start_);
    for (std::size_t pos = 0; pos < path.size() && !current.empty();) {
        const char32_t c = utf8::next(path, pos);
        ++generation;
        following.clear();
        for (const std::uint32_t id : current)
            if (accepts(nodes[id], c)) add_closure(following, nodes[id].out);
        current.swap(following);
        if (current.empty()) return false;
    }
    // Match counts only once the path is used up. An empty path skips the loop and is judged by
    // the start closure alone, so "*" matches it and "?" does not.
    for (const std::uint32_t id : current)
        if (nodes[id].kind == Node::Kind::Match) return true;
    return false;
}

}  // namespace tarnwell
