#include "secrets/masker.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace tarnwell::secrets {

namespace {

unsigned bigram(const char* p) {
    return static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8 | static_cast<unsigned char>(p[1]);
}

void replace_all(std::string& text, const std::string& pattern, std::size_t first) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = first; at != std::string::npos; at = text.find(pattern, from)) {
        out.append(text, from, at - from);
        out.append(Masker::kMask);
        from = at + pattern.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace

Masker::Masker(const std::vector<std::string>& values) {
    auto add = [&](std::string_view candidate) {
        if (candidate.size() < kMinPattern) return;
        if (std::find(patterns_.begin(), patterns_.end(), candidate) != patterns_.end()) return;
        patterns_.emplace_back(candidate);
    };
    for (const auto& value : values) {
        std::string_view rest = value;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            add(utf8::trim(rest.substr(0, nl)));  // trimming also takes the "\r" of a "\r\n"
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        add(utf8::trim(value));
    }
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& p : patterns_) {
        auto key = bigram(p.data());
        starts_[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    if (!patterns_.empty()) {
        only_first_ = static_cast<unsigned char>(patterns_.front()[0]);
        for (const auto& p : patterns_)
            if (static_cast<unsigned char>(p[0]) != only_first_) only_first_ = -1;
    }
}

bool Masker::occurs_in(std::string_view text) const {
    if (patterns_.empty() || text.size() < kMinPattern) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* last = end - (kMinPattern - 1);  // a pattern cannot start after this
    auto matches_at = [&](const char* p) {
        auto key = bigram(p);
        if (!(starts_[key >> 6] >> (key & 63) & 1)) return false;
        auto left = static_cast<std::size_t>(end - p);
        for (const auto& pat : patterns_)
            if (pat.size() <= left && std::memcmp(p, pat.data(), pat.size()) == 0) return true;
        return false;
    };
    if (only_first_ >= 0) {
        for (const char* p = begin; p < last;) {
            p = static_cast<const char*>(std::memchr(p, only_first_, static_cast<std::size_t>(last - p)));
            if (!p) return false;
            if (matches_at(p)) return true;
            ++p;
        }
        return false;
    }
    for (const char* p = begin; p < last; ++p)
        if (matches_at(p)) return true;
    return false;
}

bool Masker::mask_in_place(std::string& text) const {
    // Nothing occurs in the original text: no pattern is ever replaced, so the text stays as it is.
    if (!occurs_in(text)) return false;
    // In turn, longest first: a secret holding a shorter one becomes one mask, not a mask inside its remains.
    for (const auto& p : patterns_) {
        auto at = text.find(p);
        if (at != std::string::npos) replace_all(text, p, at);
    }
    return true;
}

std::string Masker::mask(std::string_view text) const {
    std::string out(text);
    mask_in_place(out);
    return out;
}

}  // namespace tarnwell::secrets
