// Job log files and the one way a job's reports reach them and the store.
//
// A log is logs/<run>/<job>.log: one line per reported line, "<epoch ms>\t<kind>\t<text>\n". It is only ever
// appended to, through one handle per job that stays open until the job is finished; a write that fails is
// taken back, so the file always ends with a whole line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "engine/engine.hpp"
#include "engine/job_logs.hpp"

namespace tarnwell::engine {

namespace fs = std::filesystem;

struct JobLogs::OpenLog {
    files::Fd fd;
    // The file's length. The handle is the file's only writer while it is open, so its own count stands in
    // for asking the file system after every batch.
    off_t size = 0;
};

namespace {

// Appends all of `data` or none of it, keeping `size` the file's length. A write that fails or stops short
// (a full disk) is cut back to the length the file had before, so that the next call's lines do not run on
// from half a line. When even the cut fails the error is still answered, and the half line stays.
Status append_whole(int fd, off_t& size, std::string_view data) {
    auto wrote = files::write_all(fd, data);
    if (wrote) {
        size += static_cast<off_t>(data.size());
    } else if (::ftruncate(fd, size) != 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) size = st.st_size;
    }
    return wrote;
}

// The store's side of one call, gathered so that a batch costs one update per field rather than one per
// report, all recorded at one place.
using Updates = store::Store::ReportUpdate;

void record(store::Store& store, std::int64_t run_id, std::int64_t job_id, const Updates& u) {
    if (!u.step && !u.summary && !u.problem && !u.label && u.warnings == 0 && !u.log_bytes) return;
    store.record_reports(run_id, job_id, u);
}

}  // namespace

void ReportBatch::add_log(std::string_view kind, std::string_view text) {
    for (;;) {
        const void* lf = std::memchr(text.data(), '\n', text.size());
        const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
        begin_line(kind);
        lines.append(text.data(), n);
        lines.push_back('\n');
        if (!lf) return;
        text.remove_prefix(n + 1);
    }
}

void ReportBatch::add(runner::Report r) {
    using Kind = runner::Report::Kind;
    switch (r.kind) {
        case Kind::log:
            add_log(r.log_kind, r.text);
            return;
        case Kind::step:
            updates.step = r.index;
            changed = true;
            return;
        case Kind::summary:
            updates.summary = std::move(r.text);
            changed = true;
            return;
        case Kind::problem: {
            begin_line(runner::kError);
            const std::size_t at = lines.size();
            lines.append(r.text);
            std::replace(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), '\n', ' ');
            lines.push_back('\n');
            if (!updates.problem) updates.problem = std::move(r.text);
            changed = true;
            return;
        }
        case Kind::label:
            updates.label = std::move(r.text);
            changed = true;
            return;
        case Kind::warning:
            ++updates.warnings;
            return;
    }
}

void Engine::apply_reports(std::int64_t run_id, std::int64_t job_id, std::vector<runner::Report> reports) {
    ReportBatch batch(options_.clock->wall_ms());
    {
        // Room for the usual batch at once: a log text of one line each.
        std::size_t room = 0;
        for (const auto& r : reports)
            room += r.text.size() + batch.stamp.size() + 4;
        batch.lines.reserve(room);
    }
    for (auto& r : reports)
        batch.add(std::move(r));
    apply_batch(run_id, job_id, std::move(batch));
}

void Engine::apply_batch(std::int64_t run_id, std::int64_t job_id, ReportBatch batch) {
    bool changed = batch.changed;
    if (batch.lines.empty()) {
        record(store_, run_id, job_id, batch.updates);
    } else {
        if (logs_.append(run_id, job_id, log_path(run_id, job_id), batch.lines, std::move(batch.updates)))
            changed = true;
        log_signal_.bump();
    }
    if (changed) changes_.bump();
}

void Engine::close_log(std::int64_t job_id) {
    logs_.close(job_id);
}

bool Engine::log_open(std::int64_t job_id) const {
    return logs_.is_open(job_id);
}

bool JobLogs::append(std::int64_t run_id, std::int64_t job_id, const fs::path& path, std::string_view lines,
                     Updates updates) {
    bool failed = false;
    // Held across the write and the store update (the store's mutex inside it), so the lines of one call
    // never interleave with another's and log_bytes never runs ahead of the file.
    MutexLock lock(mu_);
    auto it = open_.find(job_id);
    if (it == open_.end()) {
        // Private to the owner, like everything in the data directory: a log shows what the builds print.
        (void)files::make_private_folders(path.parent_path());
        if (auto fd = files::open(path, O_WRONLY | O_APPEND | O_CREAT, 0600)) {
            if (auto size = fd->size()) {
                auto log = std::make_shared<OpenLog>(std::move(*fd), static_cast<off_t>(*size));
                it = open_.emplace(job_id, std::move(log)).first;
            }
        }
    }
    if (it != open_.end()) {
        OpenLog& log = *it->second;
        if (auto wrote = append_whole(log.fd.get(), log.size, lines); !wrote) {
            // A problem of this batch came first and stands.
            if (!updates.problem) updates.problem = "the job's log could not be written: " + wrote.error().text();
            failed = true;
        }
        updates.log_bytes = log.size;
    }
    record(*store_, run_id, job_id, updates);
    return failed;
}

void JobLogs::close(std::int64_t job_id) {
    std::shared_ptr<OpenLog> handle;
    {
        MutexLock lock(mu_);
        auto it = open_.find(job_id);
        if (it == open_.end()) return;
        handle = std::move(it->second);
        open_.erase(it);
    }
    // Closed here, outside the mutex.
}

bool JobLogs::is_open(std::int64_t job_id) const {
    MutexLock lock(mu_);
    return open_.contains(job_id);
}

}  // namespace tarnwell::engine
