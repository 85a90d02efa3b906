// Cutting a step's output stream into log lines: LF always ends a line (even an empty one), CR ends a
// line that has text, and a line never holds more than 16384 bytes; each line is decoded as UTF-8 with
// ill-formed sequences replaced by U+FFFD.
//
// With a masker, the stream is masked before it is cut, so a secret of any length is hidden wherever the
// cuts fall: the cutter holds back as many bytes as the longest pattern less one until it knows whether
// they begin a secret. Lines then hold masked text, never more than 16384 bytes of it, and a forced cut
// never falls inside a mask text (the cut moves before it). Patterns holding a line break never lie
// inside one line and are left to whoever reads the lines.
//
// Decoding can make a secret that the bytes did not show: a value holding U+FFFD (one that reached the
// engine as lossy text) is made by any ill-formed sequence in its place. So the stream is also searched
// in its decoded form before it is cut, and each line that decoding changed is masked again once decoded;
// lines that are UTF-8 already cost nothing more.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/masker.hpp"

namespace tarnwell::runner {

// One read takes up to 64 KiB: a fast writer fills that much between two turns of the reader, and each read
// is a system call and a trip through the cutter. How the stream is cut into lines does not depend on it.
inline constexpr std::size_t kReadSize = 64 << 10;
// An output reader takes at most this many reads in a row (when the pipe holds that much) before it
// queues their reports, so one batch of a reader holds the lines of at most 64 KiB.
inline constexpr int kReadsPerBatch = 1;
inline constexpr std::size_t kMaxLine = 16384;

// The raw bytes of a line as text: unchanged when they are UTF-8 (the usual case, checked eight bytes at
// a time), else with every ill-formed sequence replaced.
std::string decode_line(std::string raw);
// Whether a line's bytes must be rebuilt by decode_line (they are not UTF-8).
bool needs_decoding(std::string_view raw);

// A finished line as the cutter hands it out: a view of bytes the cutter holds, valid only until the call
// that receives it returns, so that a line costs no string of its own. Taken as a std::string it becomes one.
class Line {
public:
    explicit Line(std::string_view text) : text_(text) {}
    std::string_view view() const { return text_; }
    operator std::string() const { return std::string(text_); }

private:
    std::string_view text_;
};

class LineCutter {
public:
    // Without a masker (or one with no pattern that fits in a line) lines are the stream's bytes as they
    // are, cut at 16384.
    explicit LineCutter(const secrets::Masker* masker = nullptr);

    // Cuts the next bytes of the stream; emit(Line) is called once per finished line, in order.
    template <class Emit>
    void feed(std::string_view bytes, Emit&& emit);
    // The end of the stream: a line still open is the last one.
    template <class Emit>
    void finish(Emit&& emit);

private:
    template <class Emit>
    void feed_plain(std::string_view bytes, Emit& emit);
    // The masking path adds its lines to ready_.
    void feed_masked(std::string_view bytes);
    void finish_masked();
    // Masks raw_ into line_: all of it when the stretch has ended, else what the bytes still to come
    // cannot change.
    void flush(bool whole);
    // Appends text[0, upto) with the stretches in spans_ masked.
    void put(std::string_view text, std::size_t upto);
    void put_text(std::string_view text);
    void put_mask();
    void end_line() {
        add_ready(line_);
        line_.clear();
    }
    void add_ready(std::string_view raw);
    // Adds to spans_ the stretches of text whose decoded form holds a pattern (the patterns that hold
    // U+FFFD being the only ones decoding can make).
    void add_decoded(std::string_view text);
    template <class Emit>
    void hand_out(Emit& emit);
    // Hands out raw bytes as a line, decoded when they must be.
    template <class Emit>
    void emit_line(std::string_view raw, Emit& emit);

    std::string line_;  // the open line (masked text on the masking path)

    // The masking path only.
    secrets::Masker inline_;    // the patterns that can lie inside one line
    std::size_t hold_ = 0;      // the longest of them less one, and more when the decoded form is searched
    bool decoded_ = false;      // some pattern holds U+FFFD, so the decoded form is searched too
    std::string raw_;           // bytes of the current stretch (since the last LF or CR) not masked yet
    std::size_t carry_ = 0;     // leading bytes of raw_ covered by a run whose start is masked already
    std::size_t flush_at_ = 0;  // the size of raw_ at which the next piece masks it
    std::vector<secrets::Span> spans_;
    std::vector<secrets::Span> found_;  // add_decoded's own
    // Finished lines not handed out yet: their texts end to end, and where each ends.
    std::string ready_;
    std::vector<std::size_t> ready_ends_;
    std::string rebuilt_;  // the rebuilt text of a line that was not UTF-8
    std::string lossy_;    // add_decoded's decoded text, and the raw offset of each of its bytes
    std::vector<std::size_t> lossy_at_;
};

template <class Emit>
void LineCutter::feed(std::string_view bytes, Emit&& emit) {
    if (inline_.empty()) {
        feed_plain(bytes, emit);
        return;
    }
    feed_masked(bytes);
    hand_out(emit);
}

template <class Emit>
void LineCutter::finish(Emit&& emit) {
    if (inline_.empty()) {
        if (!line_.empty()) {
            emit_line(line_, emit);
            line_.clear();
        }
        return;
    }
    finish_masked();
    hand_out(emit);
}

template <class Emit>
void LineCutter::hand_out(Emit& emit) {
    std::size_t at = 0;
    for (const std::size_t end : ready_ends_) {
        emit(Line(std::string_view(ready_).substr(at, end - at)));
        at = end;
    }
    ready_.clear();
    ready_ends_.clear();
}

template <class Emit>
void LineCutter::emit_line(std::string_view raw, Emit& emit) {
    if (!needs_decoding(raw)) {
        emit(Line(raw));
        return;
    }
    rebuilt_ = decode_line(std::string(raw));
    emit(Line(rebuilt_));
}

template <class Emit>
void LineCutter::feed_plain(std::string_view bytes, Emit& emit) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    auto next_cr = [&](const char* from) {
        auto* c = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
        return c ? c : end;
    };
    const char* cr = p < end ? next_cr(p) : end;
    while (p < end) {
        if (line_.size() >= kMaxLine) {
            if (*p == '\n' || *p == '\r') ++p;
            emit_line(line_, emit);
            line_.clear();
            continue;
        }
        if (cr < p) cr = next_cr(p);
        const std::size_t room = kMaxLine - line_.size();
        const char* limit = static_cast<std::size_t>(end - p) > room ? p + room : end;
        auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(limit - p)));
        const char* eol = lf ? lf : limit;
        if (cr < eol) eol = cr;
        if (eol == limit) {
            line_.append(p, limit);
            p = limit;
            continue;
        }
        if (line_.empty()) {
            if (*eol == '\n' || eol > p) emit_line(std::string_view(p, static_cast<std::size_t>(eol - p)), emit);
        } else {
            line_.append(p, eol);
            emit_line(line_, emit);
            line_.clear();
        }
        p = eol + 1;
    }
}

}  // namespace tarnwell::runner
