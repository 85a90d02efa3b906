// A job's bundle for its agent: made under the job's own lock, opened, and unlinked before the lock goes,
// so every request reads its own file while the next bundle of that job reuses the name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace fs = std::filesystem;

asio::awaitable<Result<files::Fd>> Engine::agent_bundle(store::Run run, store::Job job,
                                                        std::vector<std::string> haves) {
    auto p = project(run.project);
    if (!p) co_return fail("no project");
    const git::Mirror m = mirror(*p);
    std::optional<std::string> trusted;
    if (const auto& t = job.spec->trusted) trusted = co_await m.resolve(t->branch);

    auto guard = co_await bundle_locks_.lock(std::to_string(job.id));
    const fs::path dir = data_dir_ / "tmp";
    auto make_dir = [dir]() -> Status { return files::make_private_folders(dir); };
    if (auto made = co_await offload(pool(), std::move(make_dir)); !made) co_return fail(std::move(made.error()));
    const fs::path file = dir / ("job-" + std::to_string(job.id) + ".bundle");
    auto bundled = co_await m.bundle(job.id, run.sha, std::move(trusted), std::move(haves), file);
    auto open_and_unlink = [file, ok = bool(bundled)]() -> Result<files::Fd> {
        files::Fd fd;
        if (ok) {
            fd = files::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) return fail(Error::os(errno).context("opening " + file.string()));
        }
        // Open or not, the name goes: the descriptor keeps the bytes for this request alone.
        std::error_code ec;
        fs::remove(file, ec);
        return fd;
    };
    auto opened = co_await offload(pool(), std::move(open_and_unlink));
    if (!bundled) co_return fail(std::move(bundled.error()));
    co_return std::move(opened);
}

}  // namespace tarnwell::engine
