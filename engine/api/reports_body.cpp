// The reports body read straight from its text. A batch is mostly a few long log texts, so the generic way
// (a token buffer filled byte by byte, then a tree, then the typed reader) costs more than applying the
// reports. This reader takes the form agents send and gives up on anything else: whatever it does not take
// goes the generic way, which answers every refusal with its own status and message. So it never needs a
// message of its own; it only has to take nothing the generic reader would refuse, and to read what it takes
// exactly as that reader does. For the route it writes each log text straight into the batch's log lines.
#include <cstring>
#include <limits>
#include <type_traits>

#include "api/api.hpp"
#include "base/utf8.hpp"

namespace tarnwell::api {

namespace {

using runner::Report;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is below 0x20, a quote, a backslash or not ASCII: the bytes a string's
// plain run stops at.
bool word_stops(std::uint64_t w) {
    auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | (w & kHighs)) != 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// C0 controls, DEL and C1 controls, as the log kind's check has them.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Decoded string bytes appended as they are.
struct Plain {
    std::string& s;
    void run(const char* b, const char* e) { s.append(b, e); }
    void byte(char c) { s.push_back(c); }
};

// Decoded string bytes as log lines of a batch: every line feed ends a line and begins the next one with its
// stamp and kind.
struct Lines {
    engine::ReportBatch& batch;
    std::string_view kind;
    void run(const char* b, const char* e) { batch.lines.append(b, e); }
    void byte(char c) {
        batch.lines.push_back(c);
        if (c == '\n') batch.begin_line(kind);
    }
};

class Reader {
public:
    // With `batch`, the reports go into it (log texts straight into its lines) rather than into a list.
    explicit Reader(std::string_view text, engine::ReportBatch* batch = nullptr)
        : p_(text.data()), end_(text.data() + text.size()), batch_(batch) {}

    // The whole body; false for anything the generic reader should judge.
    bool body(ReportsBody& out) {
        space();
        if (!take('{')) return false;
        bool seen = false;
        space();
        if (take('}')) return false;  // no `reports`
        for (;;) {
            if (!key()) return false;
            if (key_ == "reports") {
                if (seen) return false;
                seen = true;
                if (!reports(out.reports)) return false;
            } else if (!skip_scalar()) {
                return false;
            }
            const Next next = after_item('}');
            if (next == Next::bad) return false;
            if (next == Next::closed) break;
        }
        space();
        return seen && p_ == end_;
    }

private:
    // The members of one report that any of its kinds reads: how often each came, and its value when it
    // was of the one type that kind takes.
    struct Slot {
        int count = 0;
        bool is_string = false;
        bool is_index = false;
        bool direct = false;  // text: written straight into the batch's lines
        std::string text;
        std::uint64_t index = 0;
    };
    enum Member : std::uint8_t { kT, kK, kText, kIndex, kName, kMembers };

    // What follows an item of an object or a list: a comma (and the blanks after it), the `close` that ends
    // it, or anything else.
    enum class Next : std::uint8_t { more, closed, bad };
    Next after_item(char close) {
        space();
        if (take(',')) {
            space();
            return Next::more;
        }
        return take(close) ? Next::closed : Next::bad;
    }

    bool reports(std::vector<Report>& out) {
        if (!take('[')) return false;
        space();
        if (take(']')) return true;
        for (;;) {
            Report r;
            bool written = false;
            if (!report(r, written)) return false;
            if (!written) {
                if (batch_)
                    batch_->add(std::move(r));
                else
                    out.push_back(std::move(r));
            }
            const Next next = after_item(']');
            if (next != Next::more) return next == Next::closed;
        }
    }

    // `written`: a log report whose text went straight into the batch; `out` is then left as it was.
    bool report(Report& out, bool& written) {
        if (!take('{')) return false;
        Slot slots[kMembers];
        space();
        if (!take('}')) {
            for (;;) {
                if (!key()) return false;
                if (!member(slots)) return false;
                const Next next = after_item('}');
                if (next == Next::bad) return false;
                if (next == Next::closed) break;
            }
        }
        if (slots[kText].direct) {
            // Its text is in the batch; the members only have to be what a log report's reader takes.
            written = true;
            return slots[kT].count == 1 && slots[kK].count == 1 && slots[kText].count == 1;
        }
        return to_report(slots, out);
    }

    bool member(Slot* slots) {
        int which = -1;
        if (key_ == "t")
            which = kT;
        else if (key_ == "k")
            which = kK;
        else if (key_ == "text")
            which = kText;
        else if (key_ == "index")
            which = kIndex;
        else if (key_ == "name")
            which = kName;
        if (which < 0) return skip_scalar();
        Slot& s = slots[which];
        ++s.count;
        s.is_string = s.is_index = false;
        if (p_ < end_ && *p_ == '"') {
            if (which == kText && s.count == 1 && batch_ && is_log(slots)) {
                // The agents' form names the kind and the tag before the text: the text goes straight into the
                // log's lines. Should the report then turn out to be anything else (a member given twice), the
                // whole body is refused here and the batch dropped.
                const std::string_view kind = slots[kK].text;
                batch_->begin_line(kind);
                Lines lines{*batch_, kind};
                if (!string(lines)) return false;
                batch_->lines.push_back('\n');
                s.is_string = s.direct = true;
                return true;
            }
            s.text.clear();
            Plain plain{s.text};
            if (!string(plain)) return false;
            s.is_string = true;
            return true;
        }
        if (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            if (!index(s.index)) return false;
            s.is_index = true;
            return true;
        }
        return skip_scalar();
    }

    // A log kind as the log kind's check takes it: one character, not a control character.
    static bool good_kind(const std::string& k) {
        if (k.empty()) return false;
        std::size_t pos = 0;
        return !is_control(utf8::next(k, pos)) && pos == k.size();
    }

    // Whether the members read so far make a log report with a kind it takes, each once.
    static bool is_log(const Slot* slots) {
        const Slot& t = slots[kT];
        const Slot& k = slots[kK];
        return t.count == 1 && t.is_string && t.text == "log" && k.count == 1 && k.is_string && good_kind(k.text);
    }

    // The report of the members read, when its kind's reader takes them.
    static bool to_report(Slot* slots, Report& out) {
        static constexpr std::string_view kTags[] = {"log", "step", "summary", "problem", "label", "warning"};
        const Slot& t = slots[kT];
        if (t.count != 1 || !t.is_string) return false;
        std::size_t kind = 0;
        while (kind < std::size(kTags) && kTags[kind] != t.text)
            ++kind;
        if (kind == std::size(kTags)) return false;
        out.kind = static_cast<Report::Kind>(kind);
        auto one_string = [&](Member m) { return slots[m].count == 1 && slots[m].is_string; };
        switch (out.kind) {
            case Report::Kind::log: {
                if (!one_string(kK) || !one_string(kText)) return false;
                if (!good_kind(slots[kK].text)) return false;
                out.log_kind = std::move(slots[kK].text);
                out.text = std::move(slots[kText].text);
                return true;
            }
            case Report::Kind::step: {
                const Slot& i = slots[kIndex];
                if (i.count != 1 || !i.is_index || !one_string(kName)) return false;
                constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                out.index = static_cast<std::int64_t>(std::min(i.index, kMax));
                out.text = std::move(slots[kName].text);
                return true;
            }
            case Report::Kind::summary:
            case Report::Kind::problem:
            case Report::Kind::label:
                if (!one_string(kText)) return false;
                out.text = std::move(slots[kText].text);
                return true;
            case Report::Kind::warning:
                return true;
        }
        return false;
    }

    // A member's key and its colon, the key into `key_`.
    bool key() {
        if (p_ == end_ || *p_ != '"') return false;
        key_.clear();
        Plain plain{key_};
        if (!string(plain)) return false;
        space();
        if (!take(':')) return false;
        space();
        return true;
    }

    // A string at `p_` (at its opening quote), decoded and appended to `out`. False for an unescaped control
    // character, ill-formed UTF-8, an unknown escape or a lone surrogate, all of which the JSON reader refuses.
    template <class Out>
    bool string(Out& out) {
        ++p_;
        // A long text is sized once: escapes only shorten it, so its length as written bounds it. (A batch's
        // lines are sized for the whole body.)
        if constexpr (std::is_same_v<Out, Plain>) {
            if (out.s.empty()) {
                if (const char* close = closing_quote()) out.s.reserve(static_cast<std::size_t>(close - p_));
            }
        }
        for (;;) {
            const char* run = p_;
            for (;;) {
                while (end_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, 8);
                    if (word_stops(w)) break;
                    p_ += 8;
                }
                if (p_ == end_) return false;
                const auto c = static_cast<unsigned char>(*p_);
                if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                    ++p_;
                } else if (c >= 0x80) {
                    const std::size_t n = utf8_sequence();
                    if (n == 0) return false;
                    p_ += n;
                } else {
                    break;
                }
            }
            out.run(run, p_);
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || !escape(out)) return false;
        }
    }

    // The quote that ends the string starting at `p_` (the first one after an even run of backslashes), or
    // null when there is none.
    const char* closing_quote() const {
        const char* q = p_;
        for (;;) {
            q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
            if (!q) return nullptr;
            const char* b = q;
            while (b > p_ && b[-1] == '\\')
                --b;
            if ((q - b) % 2 == 0) return q;
            ++q;
        }
    }

    // The length of the well-formed UTF-8 sequence at `p_`, or 0.
    std::size_t utf8_sequence() const {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return i < left && s[i] >= lo && s[i] <= hi;
        };
        const unsigned char b = s[0];
        if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
        if (b >= 0xE0 && b <= 0xEF) {
            const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
            return cont(1, lo, hi) && cont(2) ? 3 : 0;
        }
        if (b >= 0xF0 && b <= 0xF4) {
            const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
            return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    // An escape after its backslash.
    template <class Out>
    bool escape(Out& out) {
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"':
                out.byte('"');
                return true;
            case '\\':
                out.byte('\\');
                return true;
            case '/':
                out.byte('/');
                return true;
            case 'b':
                out.byte('\b');
                return true;
            case 'f':
                out.byte('\f');
                return true;
            case 'n':
                out.byte('\n');
                return true;
            case 'r':
                out.byte('\r');
                return true;
            case 't':
                out.byte('\t');
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        int unit = hex4();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        char32_t c = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        }
        if (c < 0x80) {
            out.byte(static_cast<char>(c));
        } else {
            std::string encoded;  // at most four bytes: no allocation
            utf8::append(encoded, c);
            out.run(encoded.data(), encoded.data() + encoded.size());
        }
        return true;
    }

    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // A step's index: digits only, short enough that the value is exact.
    bool index(std::uint64_t& out) {
        const char* start = p_;
        std::uint64_t v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++p_;
            if (p_ - start > 19) return false;
        }
        if (*start == '0' && p_ - start > 1) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        out = v;
        return true;
    }

    // A value no field reads: a string, a literal or a short integer. Arrays, objects and numbers that
    // could overflow go the generic way.
    bool skip_scalar() {
        if (p_ == end_) return false;
        if (*p_ == '"') {
            scratch_.clear();
            Plain plain{scratch_};
            return string(plain);
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
                p_ += word.size();
                return true;
            }
        }
        if (*p_ == '-') ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        std::uint64_t ignored = 0;
        return index(ignored);
    }

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    const char* p_;
    const char* end_;
    engine::ReportBatch* batch_;
    std::string key_, scratch_;
};

}  // namespace

std::optional<ReportsBody> read_reports_body(std::string_view text) {
    ReportsBody out;
    if (!Reader(text).body(out)) return std::nullopt;
    return out;
}

std::optional<ReportsBody> read_reports_batch(std::string_view text, std::int64_t wall_ms) {
    ReportsBody out;
    out.batch.emplace(wall_ms);
    // Room for the usual body at once: the lines' stamps and kinds take about what their escapes gave up.
    out.batch->lines.reserve(text.size() + text.size() / 4);
    if (!Reader(text, &*out.batch).body(out)) return std::nullopt;
    return out;
}

}  // namespace tarnwell::api
