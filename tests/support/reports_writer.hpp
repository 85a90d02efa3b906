// The test agent's reports body, written straight into one text as the reports come. The bytes are those
// nlohmann's writer gives for the same reports as `nlohmann::json` objects: keys in ascending order, `"`,
// `\` and control characters escaped (`\n`, `\t`, … or `\u00xx` in lower case), everything else as it is.
// Ill-formed UTF-8 goes as U+FFFD, one per maximal ill-formed stretch, where nlohmann's writer would throw.
// Header-only, like the agent.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "runner/report.hpp"

namespace tarnwell::testing {

class ReportsWriter {
public:
    ReportsWriter() { clear(); }

    bool empty() const { return count_ == 0; }

    // One report of any kind, always a report of its own.
    void add(const runner::Report& r) {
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

    // A line of log output: it joins the log report just before it (after a line feed) when that one has
    // the same kind, so consecutive lines of one kind travel as one report.
    void add_line(std::string_view kind, std::string_view line) {
        if (open_ && kind == open_kind_) {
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

    // The body, {"reports":[...]}; the writer is empty again.
    std::string take() {
        close();
        body_ += "]}";
        std::string out = std::move(body_);
        clear();
        return out;
    }

    void clear() {
        body_ = "{\"reports\":[";
        open_ = false;
        count_ = 0;
    }

private:
    void begin() {
        close();
        if (count_++ > 0) body_ += ',';
    }

    void close() {
        if (!open_) return;
        body_ += "\"}";
        open_ = false;
    }

    void quoted(std::string_view s) {
        body_ += '"';
        escaped(s);
        body_ += '"';
    }

    void escaped(std::string_view s) {
        if (!utf8::valid(s)) {
            const std::string fixed = utf8::lossy(s);
            escaped_valid(fixed);
            return;
        }
        escaped_valid(s);
    }

    void escaped_valid(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            body_.append(s.data() + run, i - run);
            run = i + 1;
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
        body_.append(s.data() + run, s.size() - run);
    }

    std::string body_;
    bool open_ = false;      // the last report is a log report whose text is still being written
    std::string open_kind_;  // its kind
    std::size_t count_ = 0;  // reports begun
};

}  // namespace tarnwell::testing
