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

std::vector<std::string> inline_patterns(const secrets::Masker* masker) {
    std::vector<std::string> out;
    if (!masker) return out;
    for (const auto& p : masker->patterns())
        if (p.find_first_of("\r\n") == std::string::npos) out.push_back(p);
    return out;
}

// A run of overlapping occurrences that reaches past what can be masked now is held back whole, so that
// it becomes one mask text, unless it already reaches back further than the longest pattern and this
// much: only a long chain of overlapping occurrences ("aaaa…" for a secret "aaaaaa") gets there, and it
// is then masked in pieces, which still hides every byte of it.
constexpr std::size_t kMaxHeldRun = 4 * kMaxLine;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool needs_decoding(std::string_view raw) {
    return !is_ascii(raw) && !utf8::valid(raw);
}

std::string decode_line(std::string raw) {
    if (!needs_decoding(raw)) return raw;
    return utf8::lossy(raw);
}

void LineCutter::add_ready(std::string_view raw) {
    if (needs_decoding(raw)) {
        // What the decoding made may be a secret: a forced cut through a character, or a mask beside one,
        // decodes otherwise than the stream did.
        rebuilt_ = utf8::lossy(raw);
        inline_.mask_in_place(rebuilt_);
        ready_.append(rebuilt_);
    } else {
        ready_.append(raw);
    }
    ready_ends_.push_back(ready_.size());
}

// The inner masker holds patterns that are already trimmed, free of line breaks and at least six bytes
// long, so building it from them keeps them all, in the same order.
LineCutter::LineCutter(const secrets::Masker* masker) : inline_(inline_patterns(masker)) {
    for (const auto& p : inline_.patterns())
        decoded_ = decoded_ || p.find(kReplacement) != std::string::npos;
    // The decoding of the last three bytes held may still change with the bytes to come.
    hold_ = inline_.empty() ? 0 : inline_.longest() - 1 + (decoded_ ? 3 : 0);
    flush_at_ = hold_ + std::max(hold_, kMaxLine);
}

void LineCutter::feed_masked(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    auto next = [&](const char* from, char c) {
        auto* at = static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
        return at ? at : end;
    };
    const char* cr = p < end ? next(p, '\r') : end;
    const char* lf = p < end ? next(p, '\n') : end;
    while (p < end) {
        if (cr < p) cr = next(p, '\r');
        if (lf < p) lf = next(p, '\n');
        const char* eol = std::min(cr, lf);
        if (eol == end) {
            raw_.append(p, end);
            if (raw_.size() >= flush_at_) flush(false);
            return;
        }
        const std::string_view stretch(p, static_cast<std::size_t>(eol - p));
        if (raw_.empty()) {
            // The usual case: the whole stretch is in this piece, so it is masked straight from it.
            spans_.clear();
            inline_.covered(stretch, spans_);
            // A stretch of one line is searched in its decoded form when the line is decoded.
            if (spans_.empty() && stretch.size() <= kMaxLine) {
                if (*eol == '\n' || !stretch.empty()) add_ready(stretch);
            } else {
                add_decoded(stretch);
                put(stretch, stretch.size());
                if (*eol == '\n' || !line_.empty()) end_line();
            }
        } else {
            raw_.append(stretch);
            flush(true);
            if (*eol == '\n' || !line_.empty()) end_line();
        }
        p = eol + 1;
    }
}

void LineCutter::finish_masked() {
    flush(true);
    if (!line_.empty()) end_line();
}

void LineCutter::flush(bool whole) {
    spans_.clear();
    if (carry_ > 0) spans_.push_back({0, carry_});
    inline_.covered(raw_, spans_);
    if (carry_ > 0) {
        // The carried run takes in the occurrences that overlap it.
        std::size_t merged = 1;
        while (merged < spans_.size() && spans_[merged].begin < spans_[0].end) {
            spans_[0].end = std::max(spans_[0].end, spans_[merged].end);
            ++merged;
        }
        spans_.erase(spans_.begin() + 1, spans_.begin() + static_cast<std::ptrdiff_t>(merged));
    }
    add_decoded(raw_);
    std::size_t upto = raw_.size();
    std::size_t carry = 0;
    if (!whole) {
        // An occurrence not yet seen whole starts after this, so every byte before it is settled.
        upto = raw_.size() - hold_;
        if (decoded_) {
            // The bytes kept begin where a character does, so that the next flush decodes them as the line
            // will; a byte that three continuation bytes precede begins none and stands alone.
            std::size_t lead = upto;
            while (lead > 0 && lead + 3 > upto && utf8::is_continuation(raw_[lead]))
                --lead;
            if (!utf8::is_continuation(raw_[lead])) upto = lead;
        }
        for (auto s = spans_.rbegin(); s != spans_.rend() && s->end > upto; ++s) {
            if (s->begin >= upto) continue;
            // A run reaches across: keep it for later, whole, or mask what is settled of it and carry on.
            if (upto - s->begin <= hold_ + kMaxHeldRun) {
                upto = s->begin;
            } else {
                carry = s->end - upto;
            }
            break;
        }
    }
    put(raw_, upto);
    raw_.erase(0, upto);
    carry_ = carry;
    // The bytes kept are scanned again by the next flush: waiting for a line's worth (or a longest
    // pattern's worth) of new bytes first keeps that rescanning to a few times the stream, however small
    // the pieces it comes in.
    flush_at_ = std::max(raw_.size(), hold_) + std::max(hold_, kMaxLine);
}

void LineCutter::add_decoded(std::string_view text) {
    if (!decoded_ || !needs_decoding(text)) return;
    lossy_.clear();
    lossy_at_.clear();
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (utf8::next(text, pos) == 0xFFFD)
            lossy_.append(kReplacement);
        else
            lossy_.append(text.substr(start, pos - start));
        lossy_at_.resize(lossy_.size(), start);
    }
    lossy_at_.push_back(text.size());
    found_.clear();
    inline_.covered(lossy_, found_);
    if (found_.empty()) return;
    // A pattern that is UTF-8 begins and ends where a character of the decoded text does.
    for (auto& s : found_) {
        while (s.end < lossy_.size() && utf8::is_continuation(lossy_[s.end]))
            ++s.end;  // a pattern that is not UTF-8 ends inside a replacement character
        s.begin = lossy_at_[s.begin];
        s.end = lossy_at_[s.end];
    }
    spans_.insert(spans_.end(), found_.begin(), found_.end());
    std::sort(spans_.begin(), spans_.end(),
              [](const secrets::Span& a, const secrets::Span& b) { return a.begin < b.begin; });
    std::size_t last = 0;
    for (std::size_t i = 1; i < spans_.size(); ++i) {
        if (spans_[i].begin < spans_[last].end)
            spans_[last].end = std::max(spans_[last].end, spans_[i].end);
        else
            spans_[++last] = spans_[i];
    }
    spans_.resize(last + 1);
}

void LineCutter::put(std::string_view text, std::size_t upto) {
    std::size_t at = 0;
    for (const auto& s : spans_) {
        if (s.begin >= upto) break;
        put_text(text.substr(at, s.begin - at));
        put_mask();
        at = std::min(s.end, upto);
    }
    put_text(text.substr(at, upto - at));
}

void LineCutter::put_text(std::string_view text) {
    while (!text.empty()) {
        if (line_.size() >= kMaxLine) end_line();
        const std::size_t n = std::min(kMaxLine - line_.size(), text.size());
        line_.append(text.substr(0, n));
        text.remove_prefix(n);
    }
}

void LineCutter::put_mask() {
    if (line_.size() + secrets::Masker::kMask.size() > kMaxLine) end_line();
    line_.append(secrets::Masker::kMask);
}

}  // namespace tarnwell::runner
