/*
 * Builds one JSON text of reports by appending to a single string. A log report begun by add_line
 * stays open, without its closing quote and brace, so that further lines of its kind can join it;
 * begin, which starts each report, and take both close it first. Report texts go through escaped,
 * which copies unchanged stretches whole and starts over with a repaired copy when it meets
 * ill-formed UTF-8.
 */
#include "support/reports_writer.hpp"

#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace tarnwell::testing {

namespace {

// Whether any of the eight bytes is a control character, a quote, a backslash or not ASCII.
bool word_stops(std::uint64_t w) {
    // Subtracting 0x20 sets the high bit of a byte below it: a line feed gives 0x0A - 0x20 = 0xEA,
    // a space gives 0. XOR turns a wanted character into a zero byte for zero_byte to find. A
    // borrow can flag a neighbour wrongly, but only after a lower byte was rightly flagged, so the
    // answer for the whole word holds.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | (w & kHighs)) != 0;
}

// The length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t sequence(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto left = static_cast<std::size_t>(end - p);
    // A position past the end fails the test, so a sequence cut short gives 0.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && s[i] >= lo && s[i] <= hi;
    };
    const unsigned char b = s[0];
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    // The narrower second bytes shut out overlong forms (after 0xE0 and 0xF0), surrogates (after
    // 0xED) and values above U+10FFFF (after 0xF4).
    if (b >= 0xE0 && b <= 0xEF) return cont(1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
    if (b >= 0xF0 && b <= 0xF4)
        return cont(1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

void ReportsWriter::add(const runner::Report& r) {
    using Kind = runner::Report::Kind;
    begin();
    switch (r.kind) {
        case Kind::log:
            body_ += "{\"k\":";
            quoted(r.log_kind);
            body_ += ",\"t\":\"log\",\"text\":";
            quoted(r.text);
            break;
        case Kind::step:
            body_ += "{\"index\":" + std::to_string(r.index) + ",\"name\":";
            quoted(r.text);
            body_ += ",\"t\":\"step\"";
            break;
        case Kind::summary:
        case Kind::problem:
        case Kind::label: {
            static constexpr std::string_view kTags[] = {"summary", "problem", "label"};
            body_ += "{\"t\":\"";
            // Needs summary, problem and label to be consecutive in Kind, in the order of kTags.
            body_ += kTags[static_cast<int>(r.kind) - static_cast<int>(Kind::summary)];
            body_ += "\",\"text\":";
            quoted(r.text);
            break;
        }
        case Kind::warning:
            body_ += "{\"t\":\"warning\"";
            break;
    }
    body_ += '}';
}

void ReportsWriter::add_line(std::string_view kind, std::string_view line) {
    if (open_ && kind == open_kind_) {
        // Written as the two characters of the escape, since the text is inside a JSON string. A
        // log report from add leaves open_ false, so no line joins it.
        body_ += "\\n";
        escaped(line);
        return;
    }
    begin();
    body_ += "{\"k\":";
    quoted(kind);
    body_ += ",\"t\":\"log\",\"text\":\"";
    escaped(line);
    open_ = true;
    open_kind_ = kind;
}

std::string ReportsWriter::take() {
    close();
    body_ += "]}";
    std::string out = std::move(body_);
    clear();
    return out;
}

void ReportsWriter::clear() {
    // Also restores body_ after take has moved it out. open_kind_ may keep an old value, as it is
    // read only while open_ is set.
    body_ = "{\"reports\":[";
    open_ = false;
    count_ = 0;
}

void ReportsWriter::begin() {
    close();
    if (count_++ > 0) body_ += ',';
}

void ReportsWriter::close() {
    if (!open_) return;
    body_ += "\"}";
    open_ = false;
}

void ReportsWriter::quoted(std::string_view s) {
    body_ += '"';
    escaped(s);
    body_ += '"';
}

void ReportsWriter::escaped(std::string_view s) {
    const std::size_t mark = body_.size();
    if (escaped_if_valid(s)) return;
    // Drops what was written before the ill-formed byte was found.
    body_.resize(mark);
    const std::string fixed = utf8::lossy(s);
    escaped_if_valid(fixed);
}

bool ReportsWriter::escaped_if_valid(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = s.data();
    const char* const end = p + s.size();
    // Bytes from run to p are checked but not yet copied. For a"b, the quote flushes a, writes \"
    // and moves run to b, which the last append copies.
    const char* run = p;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (!word_stops(w)) {
                p += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const std::size_t n = sequence(p, end);
            if (n == 0) return false;
            p += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        body_.append(run, p);
        run = ++p;
        switch (c) {
            case '"':
                body_ += "\\\"";
                break;
            case '\\':
                body_ += "\\\\";
                break;
            case '\b':
                body_ += "\\b";
                break;
            case '\f':
                body_ += "\\f";
                break;
            case '\n':
                body_ += "\\n";
                break;
            case '\r':
                body_ += "\\r";
                break;
            case '\t':
                body_ += "\\t";
                break;
            default: {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                body_.append(u, sizeof u);
            }
        }
    }
    body_.append(run, end);
    return true;
}

}  // namespace tarnwell::testing
