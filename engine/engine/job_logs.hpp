// The open log files of running jobs (logs.cpp): one append handle per job, kept until the job ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "store/store.hpp"

namespace tarnwell::engine {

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
    mutable std::mutex mu_;
    std::map<std::int64_t, std::shared_ptr<OpenLog>> open_;  // guarded by mu_
};

}  // namespace tarnwell::engine
