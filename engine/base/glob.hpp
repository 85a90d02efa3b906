// A glob matcher for slash-separated relative paths.
//
// Syntax:
//   ?        any one character except "/"
//   *        any run of characters without "/"
//   **       as a whole path component: any number of components, including zero ("a/**/b" matches
//            "a/b" and "a/x/y/b"; "**/b" matches "b"; "a/**" matches everything below "a"). Elsewhere
//            ("a**") it is two single stars.
//   [abc] [a-z] [!a] [^a]   a character class; it never matches "/". A "]" first in the class and a "-"
//            first or last are literal; "\" escapes the next character inside a class too.
//   {a,b}    alternatives, which may nest (at most kMaxNesting deep) and hold any of the above; "{a,}"
//            offers an empty one.
//   \c       the character c literally.
// Matching is case-sensitive, over characters (Unicode scalar values), against the whole path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwell {

class Glob {
public:
    // Alternate groups open at once; the parser and the compiler recurse once per level.
    static constexpr int kMaxNesting = 64;

    // Compiles a pattern. A malformed one answers an error whose message reads
    // "error parsing glob '<pattern>': <what>", <what> being one of
    //   "unclosed character class; missing ']'", "unclosed alternate group; missing '}'",
    //   "unopened alternate group; missing '{'", "dangling '\\'", "invalid range; '<a>' > '<b>'",
    //   "alternate groups nested too deeply; at most 64 levels".
    static Result<Glob> parse(std::string_view pattern);

    // True when the whole path matches. Linear in the path's length times the pattern's size.
    bool matches(std::string_view path) const;

    const std::string& pattern() const { return pattern_; }

    struct Node;  // one state of the compiled automaton (defined in glob.cpp)

private:
    Glob() = default;
    std::string pattern_;
    std::shared_ptr<const std::vector<Node>> nodes_;  // immutable after parse, so copies share it
    std::uint32_t start_ = 0;
};

}  // namespace tarnwell
