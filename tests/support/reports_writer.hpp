// The test agent's reports body, written straight into one text as the reports come. The bytes are those
// nlohmann's writer gives for the same reports as `nlohmann::json` objects: keys in ascending order, `"`,
// `\` and control characters escaped (`\n`, `\t`, … or `\u00xx` in lower case), everything else as it is.
// Ill-formed UTF-8 goes as U+FFFD, one per maximal ill-formed stretch, where nlohmann's writer would throw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runner/report.hpp"

namespace tarnwell::testing {

class ReportsWriter {
public:
    ReportsWriter() { clear(); }

    bool empty() const { return count_ == 0; }
    // The bytes written so far.
    std::size_t size() const { return body_.size(); }

    // One report of any kind, always a report of its own.
    void add(const runner::Report& r);

    // A line of log output: it joins the log report just before it (after a line feed) when that one has
    // the same kind, so consecutive lines of one kind travel as one report.
    void add_line(std::string_view kind, std::string_view line);

    // The body, {"reports":[...]}; the writer is empty again.
    std::string take();

    void clear();

private:
    void begin();
    void close();
    void quoted(std::string_view s);
    // Checks the UTF-8 on the way: one pass over a text that is almost always plain ASCII.
    void escaped(std::string_view s);
    bool escaped_if_valid(std::string_view s);

    std::string body_;
    bool open_ = false;      // the last report is a log report whose text is still being written
    std::string open_kind_;  // its kind
    std::size_t count_ = 0;  // reports begun
};

}  // namespace tarnwell::testing
