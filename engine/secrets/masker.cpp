#include "secrets/masker.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace tarnwell::secrets {

namespace {

unsigned bigram(const char* p) {
    return static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8 | static_cast<unsigned char>(p[1]);
}

}  // namespace

Masker::Masker(const std::vector<std::string>& values) {
    auto add_one = [&](std::string_view candidate) {
        if (candidate.size() < kMinPattern) return;
        if (std::find(patterns_.begin(), patterns_.end(), candidate) != patterns_.end()) return;
        patterns_.emplace_back(candidate);
    };
    // Texts are decoded before anyone reads them, so a value that is not UTF-8 can only show in its decoded
    // form, which any bytes that decode alike also make.
    auto add = [&](std::string_view candidate) {
        add_one(candidate);
        if (!utf8::valid(candidate)) add_one(utf8::lossy(candidate));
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

std::size_t Masker::match_at(const char* p, const char* end) const {
    auto key = bigram(p);
    if (!(starts_[key >> 6] >> (key & 63) & 1)) return 0;
    auto left = static_cast<std::size_t>(end - p);
    // Longest first, so the first that matches is the longest.
    for (const auto& pat : patterns_)
        if (pat.size() <= left && std::memcmp(p, pat.data(), pat.size()) == 0) return pat.size();
    return 0;
}

template <class Found>
void Masker::scan(std::string_view text, Found&& found) const {
    if (patterns_.empty() || text.size() < kMinPattern) return;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* last = end - (kMinPattern - 1);  // a pattern cannot start at or after this
    if (only_first_ >= 0) {
        for (const char* p = begin; p < last; ++p) {
            p = static_cast<const char*>(std::memchr(p, only_first_, static_cast<std::size_t>(last - p)));
            if (!p) return;
            if (auto len = match_at(p, end); len > 0 && !found(static_cast<std::size_t>(p - begin), len)) return;
        }
        return;
    }
    for (const char* p = begin; p < last; ++p)
        if (auto len = match_at(p, end); len > 0 && !found(static_cast<std::size_t>(p - begin), len)) return;
}

bool Masker::occurs_in(std::string_view text) const {
    bool any = false;
    scan(text, [&](std::size_t, std::size_t) {
        any = true;
        return false;
    });
    return any;
}

void Masker::covered(std::string_view text, std::vector<Span>& out) const {
    const std::size_t first = out.size();
    scan(text, [&](std::size_t at, std::size_t len) {
        if (out.size() > first && out.back().end > at) {
            out.back().end = std::max(out.back().end, at + len);
        } else {
            out.push_back({at, at + len});
        }
        return true;
    });
}

bool Masker::mask_in_place(std::string& text) const {
    std::vector<Span> spans;
    covered(text, spans);
    if (spans.empty()) return false;
    // A pattern that is not UTF-8 can match part of a character; the mask takes the whole character, so a
    // text that was UTF-8 stays so, and no decoding of what is left can make a pattern anew.
    std::size_t kept = 0;
    for (auto s : spans) {
        std::size_t lead = s.begin;
        for (int n = 0; n < 3 && lead > 0 && utf8::is_continuation(text[lead]); ++n)
            --lead;
        if (static_cast<unsigned char>(text[lead]) >= 0xC0) s.begin = lead;
        for (int n = 0; n < 3 && s.end < text.size() && utf8::is_continuation(text[s.end]); ++n)
            ++s.end;
        if (kept > 0 && spans[kept - 1].end > s.begin)
            spans[kept - 1].end = std::max(spans[kept - 1].end, s.end);
        else
            spans[kept++] = s;
    }
    spans.resize(kept);
    std::string out;
    out.reserve(text.size() + spans.size() * kMask.size());
    std::size_t from = 0;
    for (const auto& s : spans) {
        out.append(text, from, s.begin - from);
        out.append(kMask);
        from = s.end;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
    return true;
}

std::string Masker::mask(std::string_view text) const {
    std::string out(text);
    mask_in_place(out);
    return out;
}

}  // namespace tarnwell::secrets
