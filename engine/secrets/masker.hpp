// Hides a job's secret values in every text it reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::secrets {

// Patterns are the trimmed lines of each secret value and the whole trimmed value, kept when longer than
// five bytes, without repeats, longest first (equal lengths in the order they were added). Masking replaces
// every occurrence of each pattern in turn, left to right without overlap, by the mask text, whatever the
// secret's length. Immutable once built; safe to share between threads.
class Masker {
public:
    // Six U+2022 BULLET characters.
    static constexpr std::string_view kMask =
        "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    // Shorter texts are never masked.
    static constexpr std::size_t kMinPattern = 6;

    Masker() = default;
    explicit Masker(const std::vector<std::string>& values);

    // The text with every pattern hidden.
    std::string mask(std::string_view text) const;
    // Masks the text where it is; the string is rebuilt only when a pattern occurs. Answers whether it changed.
    bool mask_in_place(std::string& text) const;
    // Whether any pattern occurs in the text.
    bool occurs_in(std::string_view text) const;

    const std::vector<std::string>& patterns() const { return patterns_; }
    // The longest pattern's length in bytes (0 without patterns). A reader that cuts a line in pieces keeps
    // this many bytes minus one back, so that a secret is never split across two pieces.
    std::size_t longest() const { return patterns_.empty() ? 0 : patterns_.front().size(); }
    bool empty() const { return patterns_.empty(); }

private:
    std::vector<std::string> patterns_;
    // Prefilter: bit (b0 << 8 | b1) is set when some pattern starts with the bytes b0, b1.
    std::array<std::uint64_t, 1024> starts_{};
    // The first byte shared by every pattern, or -1 when they differ (then memchr cannot lead the scan).
    int only_first_ = -1;
};

}  // namespace tarnwell::secrets
