// Hides a job's secret values in every text it reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::secrets {

// A stretch of a text, [begin, end) in bytes.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;

    friend bool operator==(const Span&, const Span&) = default;
};

// Patterns are the trimmed lines of each secret value and the whole trimmed value, each that is not UTF-8
// also in its lossy decoding (U+FFFD for each ill-formed sequence), kept when longer than five bytes,
// without repeats, longest first (equal lengths in the order they were added). Masking hides
// the union of every occurrence of every pattern, overlapping ones included: each stretch that
// overlapping occurrences cover becomes one mask text, whatever its length, so no byte of any occurrence
// survives. Occurrences that merely touch stay two masks. Immutable once built; safe to share between
// threads.
class Masker {
public:
    // Six U+2022 BULLET characters.
    static constexpr std::string_view kMask =
        "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    // Shorter texts are never masked.
    static constexpr std::size_t kMinPattern = 6;

    Masker() = default;
    explicit Masker(const std::vector<std::string>& values);

    // The text with every pattern hidden; a mask also takes the rest of any character that an occurrence
    // covers only part of, so a text that is UTF-8 stays UTF-8.
    std::string mask(std::string_view text) const;
    // Masks the text where it is; the string is rebuilt only when a pattern occurs. Answers whether it changed.
    bool mask_in_place(std::string& text) const;
    // Whether any pattern occurs in the text.
    bool occurs_in(std::string_view text) const;
    // Appends to `out`, in order, the stretches of the text that the patterns cover: overlapping occurrences
    // merged, not widened to whole characters as masking does. Appends nothing (and allocates nothing) when
    // no pattern occurs.
    void covered(std::string_view text, std::vector<Span>& out) const;

    const std::vector<std::string>& patterns() const { return patterns_; }
    // The longest pattern's length in bytes (0 without patterns).
    std::size_t longest() const { return patterns_.empty() ? 0 : patterns_.front().size(); }
    bool empty() const { return patterns_.empty(); }

private:
    // The length of the longest pattern that starts at p (0 for none); `end` bounds the text.
    std::size_t match_at(const char* p, const char* end) const;
    // Calls found(p, length) for each position of the text where a pattern starts, left to right, with the
    // longest pattern there; stops early when found answers false.
    template <class Found>
    void scan(std::string_view text, Found&& found) const;

    std::vector<std::string> patterns_;
    // Prefilter: bit (b0 << 8 | b1) is set when some pattern starts with the bytes b0, b1.
    std::array<std::uint64_t, 1024> starts_{};
    // The first byte shared by every pattern, or -1 when they differ (then memchr cannot lead the scan).
    int only_first_ = -1;
};

}  // namespace tarnwell::secrets
