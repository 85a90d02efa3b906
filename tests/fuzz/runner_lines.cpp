// A step's output stream through the line cutter and the service-message reader, as the runner reads it.
// Input: a field of cut sizes, secret values, then the stream, separated by 0x01 bytes; the stream is fed
// in pieces of the sizes the first field gives, in turn.
//
// - No line is longer than the limit allows, and a line is valid UTF-8.
// - With secrets none of which occurs in the stream, in its decoded form or in a plain line, the masking
//   cutter cuts exactly as the plain one.
// - No secret pattern survives in any decoded line or any report's text, whatever the cuts, also one that
//   only decoding makes (a pattern holding U+FFFD, or the decoded form of one that is not UTF-8); in a
//   stream without line breaks every cut is a forced one, so there not even the lines joined hold a pattern
//   (but for one holding two U+FFFD in a row, which a cut through a character makes of one).
#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "runner/lines.hpp"
#include "runner/service.hpp"
#include "secrets/masker.hpp"

using namespace tarnwell;
using secrets::Masker;

namespace {

using fuzz::fields;

std::vector<std::string> cut(std::string_view stream, std::string_view sizes, const Masker* masker) {
    runner::LineCutter cutter(masker);
    std::vector<std::string> lines;
    auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
    std::size_t i = 0;
    while (!stream.empty()) {
        std::size_t n = stream.size();
        if (!sizes.empty()) {
            const auto b = static_cast<unsigned char>(sizes[i++ % sizes.size()]);
            n = b < 128 ? b % 64 + 1 : (b - 127) * 512;  // small pieces, and some of several kilobytes
        }
        n = std::min(n, stream.size());
        cutter.feed(stream.substr(0, n), emit);
        stream.remove_prefix(n);
    }
    cutter.finish(emit);
    return lines;
}

// A pattern that is valid UTF-8 and holds no line break and not the mask's character can only show in the cut
// lines where the stream or its decoding showed it.
bool checkable(const std::string& p) {
    return utf8::valid(p) && p.find_first_of("\r\n") == std::string::npos &&
           p.find("\xE2\x80\xA2") == std::string::npos;
}

void no_pattern_in(std::string_view text, const std::vector<std::string>& patterns, std::string_view where) {
    for (const auto& p : patterns)
        fuzz::check(text.find(p) == std::string_view::npos, where, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fields(fuzz::text_of(data, size));
    const std::string stream = std::move(parts.back());
    parts.pop_back();
    const std::string sizes = parts.empty() ? std::string() : std::move(parts.front());
    if (!parts.empty()) parts.erase(parts.begin());
    const Masker masker(parts);

    const auto plain = cut(stream, sizes, nullptr);
    const bool ascii = std::all_of(stream.begin(), stream.end(), [](char c) { return c >= 0; });
    for (const auto& line : plain) {
        if (ascii) fuzz::check(line.size() <= runner::kMaxLine, "a line holds at most the limit");
        fuzz::check(utf8::valid(line), "a line is UTF-8");
        fuzz::check(line.find_first_of("\r\n") == std::string::npos, "a line holds no line break");
    }
    const auto masked = cut(stream, sizes, &masker);
    bool occurs = false;
    const std::string decoded = utf8::lossy(stream);
    for (const auto& p : masker.patterns()) {
        occurs = occurs || stream.find(p) != std::string::npos || decoded.find(p) != std::string::npos;
        for (const auto& line : plain)
            occurs = occurs || line.find(p) != std::string::npos;
    }
    if (!occurs) fuzz::check(masked == plain, "with no secret in the stream, masking cuts as the plain cutter");

    std::vector<std::string> checked, across;
    for (const auto& p : masker.patterns()) {
        if (!checkable(p)) continue;
        checked.push_back(p);
        if (p.find("\xEF\xBF\xBD\xEF\xBF\xBD") == std::string::npos) across.push_back(p);
    }
    std::string joined;
    std::vector<runner::Report> reports;
    for (const auto& line : masked) {
        fuzz::check(utf8::valid(line), "a masked line is UTF-8");
        if (ascii) fuzz::check(line.size() <= runner::kMaxLine, "a masked line holds at most the limit");
        no_pattern_in(line, checked, "no secret survives in a line");
        joined += line;
        reports.clear();
        runner::masked_line_reports(line, masker, reports);
        for (const auto& r : reports)
            no_pattern_in(r.text, checked, "no secret survives in a report");
    }
    if (stream.find_first_of("\r\n") == std::string::npos)
        no_pattern_in(joined, across, "no secret survives across a forced cut");

    // The reader of a line that is not masked yet.
    for (const auto& line : plain) {
        reports.clear();
        runner::line_reports(line, masker, reports);
        for (const auto& r : reports)
            no_pattern_in(r.text, checked, "no secret survives in a report of an unmasked line");
    }
    return 0;
}
