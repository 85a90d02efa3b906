// The read paths that wait or stream: the change feed, the job log and kept-file downloads.
#include <fcntl.h>

#include <fstream>

#include "api/api.hpp"
#include "artifacts/kept.hpp"
#include "base/async.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tarnwell::api {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxWaitSeconds = 30;
constexpr std::uint64_t kLogChunk = 262'144;

Deadline deadline_after(std::uint64_t wait_seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(std::min(wait_seconds, kMaxWaitSeconds));
}

std::uint64_t size_on_disk(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

ApiError token_refused() {
    return ApiError{"a valid access token is required", 401};
}

asio::awaitable<Answer> changes(EnginePtr e, Auth auth, Wait w) {
    const auto deadline = deadline_after(w.wait);
    auto value = e->changes().value();
    for (;;) {
        if (w.after < value || std::chrono::steady_clock::now() >= deadline) co_return ok(json{{"seq", value}});
        const auto before = value;
        value = co_await e->changes().wait_changed(value, deadline);
        // A token's deletion is a change: the poll of a token deleted ends with it.
        if (value != before && !e->token_exists(auth.token.id)) co_return token_refused().answer();
    }
}

std::pair<std::string, std::uint64_t> read_log(const fs::path& path, std::uint64_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {"", offset};
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return {"", 0};
    if (offset >= size) return {"", size};
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return {"", offset};
    const auto n = std::min<std::uint64_t>(size - offset, kLogChunk);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::uint64_t>(in.gcount()) != n) return {"", offset};
    if (offset + n < size) {
        // More follows: hand out whole lines only, unless the chunk holds no line end at all.
        if (auto nl = bytes.rfind('\n'); nl != std::string::npos) bytes.resize(nl + 1);
    }
    const auto kept = bytes.size();
    return {utf8::lossy(bytes), offset + kept};
}

asio::awaitable<Answer> job_log(EnginePtr e, Auth auth, std::int64_t id, LogQuery q) {
    auto job = e->store().job(id);
    if (!job) co_return ApiError::not_found("job").answer();
    const auto path = e->log_path(job->run_id, id);
    const auto deadline = deadline_after(q.wait);
    for (;;) {
        // Both seen values are taken before the log and the state are read, so a write or a final move
        // that lands while this pass reads still wakes the wait below.
        const auto seen_log = e->log_signal().value();
        const auto seen_changes = e->changes().value();
        auto read = [path, offset = q.offset] { return read_log(path, offset); };
        auto [text, next] = co_await offload(e->pool(), std::move(read));
        auto now = e->store().job(id);
        const store::JobState state = now ? now->state : store::JobState::cancelled;
        const auto size = size_on_disk(path);
        const bool done = state.is_final() && next >= size;
        if (!text.empty() || done || q.wait == 0 || std::chrono::steady_clock::now() >= deadline) {
            co_return ok(json{{"done", done}, {"offset", next}, {"state", state}, {"text", text}});
        }
        auto woken = co_await Watch::wait_either(e->log_signal(), seen_log, e->changes(), seen_changes, deadline);
        if (woken.second != seen_changes && !e->token_exists(auth.token.id)) co_return token_refused().answer();
    }
}

asio::awaitable<Answer> artifact(EnginePtr e, std::int64_t id, bool head) {
    auto kept = e->store().artifact(id);
    if (!kept) co_return ApiError::not_found("artifact").answer();
    auto job = e->store().job(kept->job_id);
    if (!job) co_return ApiError::not_found("artifact").answer();
    const auto dir = e->artifact_dir(job->run_id, job->key);
    auto find = [dir, p = kept->path] { return artifacts::resolve(dir, p); };
    auto found = co_await offload(e->pool(), std::move(find));
    if (!found) co_return ApiError::not_found("artifact").answer();
    // The name goes inside a quoted header value, where a backslash that ends it would take the closing
    // quote along.
    std::string name = found->filename().string();
    if (!utf8::valid(name)) name = "artifact";
    std::erase(name, '"');
    for (std::size_t at = 0; (at = name.find('\\', at)) != std::string::npos; at += 2)
        name.insert(at, 1, '\\');

    Answer a;
    auto with_headers = [&a, &name](std::uint64_t length) {
        a.headers.emplace_back("Content-Type", "application/octet-stream");
        a.headers.emplace_back("Content-Length", std::to_string(length));
        a.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    };
    if (head) {
        // HEAD never opens the file; the length is what a GET would open now.
        auto measure = [p = *found] { return size_on_disk(p); };
        a.head_length = co_await offload(e->pool(), std::move(measure));
        with_headers(*a.head_length);
        co_return a;
    }
    auto open_file = [p = *found]() -> Result<std::shared_ptr<OpenFile>> {
        auto fd = files::open(p, O_RDONLY);
        if (!fd) return std::unexpected(std::move(fd.error()));
        auto size = fd->size();
        if (!size) return std::unexpected(std::move(size.error()));
        return std::make_shared<OpenFile>(std::move(*fd), *size);
    };
    auto opened = co_await offload(e->pool(), std::move(open_file));
    if (!opened) co_return ApiError{opened.error().text(), 500}.answer();
    // The size of the file as opened, not the one recorded at upload: the same path may have been
    // uploaded again since.
    a.file = std::move(*opened);
    with_headers(a.file->size());
    co_return a;
}

}  // namespace tarnwell::api
