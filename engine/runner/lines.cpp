#include "runner/lines.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"

namespace tarnwell::runner {

namespace {

bool is_ascii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) return false;
        p += 8;
        n -= 8;
    }
    while (n--)
        if (static_cast<unsigned char>(*p++) >= 0x80) return false;
    return true;
}

// A forced cut gives up keeping a secret whole rather than cut a line shorter than this: only patterns of
// several KiB, or chains of overlapping ones, come near it.
constexpr std::size_t kMinCut = kMaxLine / 2;

}  // namespace

std::string decode_line(std::string raw) {
    if (is_ascii(raw) || utf8::valid(raw)) return raw;
    return utf8::lossy(raw);
}

LineCutter::LineCutter(const secrets::Masker* masker) {
    if (!masker) return;
    for (const auto& p : masker->patterns()) {
        // A pattern holding a line break never lies inside one line; one longer than a line never fits.
        if (p.size() <= kMaxLine && p.find_first_of("\r\n") == std::string::npos) patterns_.push_back(p);
    }
}

std::size_t LineCutter::cut_point() const {
    const std::size_t n = buf_.size();
    if (patterns_.empty()) return n;
    const std::string_view buf(buf_);
    std::size_t at = n;
    // Hold back the longest tail that could begin a pattern: the pattern may go on in the next bytes.
    for (const auto& pat : patterns_) {
        for (std::size_t k = std::min(pat.size() - 1, n - kMinCut); k > n - at; --k) {
            if (std::memcmp(buf.data() + n - k, pat.data(), k) == 0) {
                at = n - k;
                break;
            }
        }
    }
    // Never cut through a pattern that lies whole in the buffer; moving the cut may land it inside
    // another, so look again (a few rounds suffice: each move goes back by a pattern's length).
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        for (const auto& pat : patterns_) {
            const std::size_t len = pat.size();
            const std::size_t from = at >= len - 1 ? at - (len - 1) : 0;
            const std::size_t to = std::min(at + len - 1, n);
            if (to <= from) continue;
            const auto found = buf.substr(from, to - from).find(pat);
            if (found == std::string_view::npos) continue;
            const std::size_t start = from + found;
            if (start < at && start + len > at) {
                at = start;
                moved = true;
            }
        }
        if (!moved) break;
    }
    return at < kMinCut ? n : at;
}

}  // namespace tarnwell::runner
