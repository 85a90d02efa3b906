// The open log files of running jobs (logs.cpp): one append handle per job, kept until the job ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/locks.hpp"
#include "runner/report.hpp"
#include "store/store.hpp"

namespace tarnwell::engine {

// A job's reports in the form its log and the store take them: the log lines under one stamp, each
// "<stamp>\t<kind>\t<text>\n", and the store's fields, each field once for the whole batch. Filled report by
// report (`add`), or by a reader that writes log texts straight into `lines` (the agents' reports body).
struct ReportBatch {
    explicit ReportBatch(std::int64_t wall_ms) : stamp(std::to_string(wall_ms)) {}

    // A report of any kind, in batch order: the last step, summary and label stand; of problems the first.
    void add(runner::Report r);
    // A log text, one line per line feed in it (an empty text is one empty line).
    void add_log(std::string_view kind, std::string_view text);
    // The start of one log line: its stamp and kind. The caller writes the text and the closing line feed.
    void begin_line(std::string_view kind) {
        lines.append(stamp);
        lines.push_back('\t');
        lines.append(kind);
        lines.push_back('\t');
    }

    std::string stamp;
    std::string lines;
    store::Store::ReportUpdate updates;
    bool changed = false;  // a step, summary, problem or label came: news for the change sequence
};

// Its mutex is held across the store's record of a batch (lock order: the top of engine.hpp).
class JobLogs {
public:
    // The store must outlive the logs.
    explicit JobLogs(store::Store& store) : store_(&store) {}
    JobLogs(const JobLogs&) = delete;
    JobLogs& operator=(const JobLogs&) = delete;

    // Appends `lines` (whole lines) to the job's log at `path`, opening it on first use, then records
    // `updates` with the file's new length. A write that fails or stops short is cut back to the last whole
    // line and becomes the batch's problem unless it has one; answers whether that happened. A file that
    // cannot be opened loses the lines and the updates are recorded without a length.
    bool append(std::int64_t run_id, std::int64_t job_id, const std::filesystem::path& path, std::string_view lines,
                store::Store::ReportUpdate updates);
    // Closes the job's log file, writing nothing.
    void close(std::int64_t job_id);
    bool is_open(std::int64_t job_id) const;

private:
    struct OpenLog;
    store::Store* store_;
    mutable Mutex mu_;
    std::map<std::int64_t, std::shared_ptr<OpenLog>> open_ TW_GUARDED_BY(mu_);
};

}  // namespace tarnwell::engine
