// Cutting a step's output stream into log lines: LF always ends a line (even an empty one), CR ends a
// line that has text, and a line never holds more than 16384 bytes; each line is decoded as UTF-8 with
// ill-formed sequences replaced by U+FFFD.
//
// A forced cut (the 16385th byte of a line) never splits a secret: the cut moves back before any bytes
// at the end that could begin a mask pattern, and before any pattern it would cut through, so those bytes
// start the next line instead. Without such bytes the cut stays at 16384.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/masker.hpp"

namespace tarnwell::runner {

inline constexpr std::size_t kReadSize = 8192;
// An output reader takes at most this many reads in a row (when the pipe holds that much) before it
// queues their reports, so one batch of a reader holds the lines of at most 64 KiB.
inline constexpr int kReadsPerBatch = 8;
inline constexpr std::size_t kMaxLine = 16384;

// The raw bytes of a line as text: unchanged when they are UTF-8 (the usual case, checked eight bytes at
// a time), else with every ill-formed sequence replaced.
std::string decode_line(std::string raw);

class LineCutter {
public:
    // The masker's patterns decide where a forced cut may fall; without one, forced cuts are at 16384.
    explicit LineCutter(const secrets::Masker* masker = nullptr);

    // Cuts the next bytes of the stream; emit(std::string) is called once per finished line, in order.
    template <class Emit>
    void feed(std::string_view bytes, Emit&& emit);
    // The end of the stream: a line still open is the last one.
    template <class Emit>
    void finish(Emit&& emit);

private:
    // Where a full line buffer is cut: kMaxLine, or earlier to keep a secret whole.
    std::size_t cut_point() const;

    std::string buf_;
    std::vector<std::string> patterns_;  // the patterns that can occur inside one line
};

template <class Emit>
void LineCutter::feed(std::string_view bytes, Emit&& emit) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    auto next_cr = [&](const char* from) {
        auto* c = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
        return c ? c : end;
    };
    const char* cr = p < end ? next_cr(p) : end;
    while (p < end) {
        if (buf_.size() >= kMaxLine) {
            if (*p == '\n' || *p == '\r') {
                emit(decode_line(std::exchange(buf_, std::string())));
                ++p;
                continue;
            }
            const std::size_t at = cut_point();
            emit(decode_line(buf_.substr(0, at)));
            buf_.erase(0, at);
            continue;
        }
        if (cr < p) cr = next_cr(p);
        const std::size_t room = kMaxLine - buf_.size();
        const char* limit = static_cast<std::size_t>(end - p) > room ? p + room : end;
        auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(limit - p)));
        const char* eol = lf ? lf : limit;
        if (cr < eol) eol = cr;
        if (eol == limit) {
            buf_.append(p, limit);
            p = limit;
            continue;
        }
        if (buf_.empty()) {
            if (*eol == '\n' || eol > p) emit(decode_line(std::string(p, eol)));
        } else {
            buf_.append(p, eol);
            emit(decode_line(std::exchange(buf_, std::string())));
        }
        p = eol + 1;
    }
}

template <class Emit>
void LineCutter::finish(Emit&& emit) {
    if (!buf_.empty()) emit(decode_line(std::exchange(buf_, std::string())));
}

}  // namespace tarnwell::runner
