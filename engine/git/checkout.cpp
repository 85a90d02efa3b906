#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "base/address.hpp"
#include "base/async.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "git/folder.hpp"
#include "git/git.hpp"

namespace tarnwell::git {

namespace {

namespace fs = std::filesystem;

Status discard(Result<std::string> r) {
    if (!r) return fail(std::move(r.error()));
    return {};
}

// Relative paths would be read by git from inside the workspace (it runs with -C), not from where the caller
// stands; the mirror in particular would be looked for in the wrong place.
fs::path made_absolute(const fs::path& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p : a;
}

// Git's own folder holds no work tree; a file system that ignores case (the Mac's default) takes ".GIT" for it
// as well.
bool is_git_folder(const fs::path& part) {
    std::string name = part.string();
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == ".git";
}

// Lets the workspace read the mirror's objects in place (git's alternates file), so that a commit the mirror
// holds is there without a fetch, which would copy it through a chain of git processes. An entry already
// there, or any line a user added, stays. Skipped (the fetch then does the work) when the workspace's git
// folder is not a plain folder of objects or the file cannot be written.
void share_mirror_objects(const fs::path& workspace, const fs::path& mirror) {
    const fs::path info = workspace / ".git" / "objects" / "info";
    const std::string line = (mirror / "objects").string();
    struct stat st;
    if (::stat((workspace / ".git" / "objects").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    fs::create_directories(info, ec);
    if (ec) return;
    const fs::path file = info / "alternates";
    files::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        if (text.compare(at, (nl == std::string::npos ? text.size() : nl) - at, line) == 0) return;
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    std::string add = (text.empty() || text.back() == '\n' ? "" : "\n") + line + "\n";
    (void)files::write_all(fd.get(), add);
}

// Opens (making it when missing, 0777 less the umask, as git makes ref folders) the folder `name` in `at`; never
// through a link.
files::Fd ref_folder(int at, const char* name) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return files::Fd();
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return files::Fd(fd);
}

// Writes the have ref as git's files backend writes a loose ref (a lock file beside it, made exclusively, holding
// the id and a line feed, then renamed over the ref), which spares a git run after every checkout. Only where that
// is all that update-ref would do: ".git" a real folder of a repository of its own (no "commondir"), its refs kept
// in files (no "reftable"), no packed refs that the new one could clash with, no reference-transaction hook to
// run, and no symbolic ref in the ref's place that update-ref would follow. The commit is there: the checkout
// of it just succeeded. Answers false when any of that does not hold or a step fails, having left no lock file
// behind; the caller then runs update-ref.
bool write_have_ref(const fs::path& workspace, const std::string& sha) {
    if (!full_commit_id(sha)) return false;
    auto root = files::open_folder(workspace);
    if (!root) return false;
    auto git = files::open_folder_at(root->get(), ".git");
    if (!git) return false;
    struct stat st;
    for (const char* name : {"commondir", "reftable", "packed-refs", "hooks/reference-transaction"}) {
        if (::fstatat(git->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    }
    auto refs = files::open_folder_at(git->get(), "refs");
    if (!refs) return false;
    files::Fd at = std::move(*refs);
    for (const char* part : {"tarnwell", "have"}) {
        at = ref_folder(at.get(), part);
        if (!at) return false;
    }
    const std::string name = sha.substr(0, 12);
    const std::string lock = name + ".lock";
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        files::Fd old(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        char head[4] = {};
        if (!old || ::read(old.get(), head, sizeof head) < 0 || std::string_view(head, sizeof head) == "ref:")
            return false;
    } else if (errno != ENOENT) {
        return false;
    }
    files::Fd out(::openat(at.get(), lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return false;
    const bool written = files::write_all(out.get(), sha + "\n") && out.close();
    if (written && ::renameat(at.get(), lock.c_str(), at.get(), name.c_str()) == 0) return true;
    ::unlinkat(at.get(), lock.c_str(), 0);
    return false;
}

// Whether the workspace's remote origin holds an address with credentials (written so by an engine that
// handed the address on whole): read from git's own config file, which spares a git run on every checkout.
bool origin_has_credentials(const fs::path& workspace) {
    auto text = files::read_all(workspace / ".git" / "config");
    if (!text) return false;
    bool in_origin = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = utf8::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with('[')) {
            in_origin = line == "[remote \"origin\"]";
            continue;
        }
        if (!in_origin || !line.starts_with("url")) continue;
        const std::string_view after = utf8::trim(line.substr(3));
        if (!after.starts_with('=')) continue;
        std::string_view value = utf8::trim(after.substr(1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (address::without_credentials(value) != value) return true;
    }
    return false;
}

// Fetches sha from the mirror into the workspace, without looking whether it is there first.
asio::awaitable<Status> fetch_from_mirror(fs::path workspace, std::string sha, Env env, fs::path mirror) {
    std::vector<std::string> fetch{"fetch", "--quiet", "--no-tags", "--", utf8::lossy(mirror.string()), sha};
    co_return discard(co_await run(workspace, std::move(fetch), without_upkeep(std::move(env)), kLongTimeout));
}

}  // namespace

std::string have_ref(const std::string& sha) {
    return "refs/tarnwell/have/" + sha.substr(0, 12);
}

asio::awaitable<Status> init_checkout(fs::path workspace, std::string origin, Env env, asio::thread_pool& pool) {
    workspace = made_absolute(workspace);
    // Any step of the workspace reads its remote, so it never holds the address's credentials.
    origin = address::without_credentials(origin);
    struct stat st;
    if (::stat((workspace / ".git").c_str(), &st) == 0) {
        auto look = [workspace] { return origin_has_credentials(workspace); };
        if (co_await offload(pool, std::move(look))) {
            std::vector<std::string> set_url{"remote", "set-url", "--", "origin", origin};
            (void)co_await run(workspace, std::move(set_url), env, kReadTimeout);
        }
        co_return Status{};
    }
    if (auto made = co_await create_folder(pool, workspace); !made) co_return made;
    std::vector<std::string> init{"init", "--quiet"};
    if (auto r = co_await run(workspace, std::move(init), env, kReadTimeout); !r) co_return discard(std::move(r));
    // Nothing ever fetches from origin, so a failure here harms nothing. The address follows "--" so that one
    // that looks like an option is taken as an address.
    std::vector<std::string> remote{"remote", "add", "--", "origin", origin};
    (void)co_await run(workspace, std::move(remote), env, kReadTimeout);
    co_return Status{};
}

asio::awaitable<Status> fetch_commit(fs::path workspace, std::string sha, Env env, fs::path mirror) {
    workspace = made_absolute(workspace);
    mirror = made_absolute(mirror);
    std::vector<std::string> has{"cat-file", "-e", sha + "^{commit}"};
    if (co_await run(workspace, std::move(has), env, kReadTimeout)) co_return Status{};
    co_return co_await fetch_from_mirror(std::move(workspace), std::move(sha), std::move(env), std::move(mirror));
}

asio::awaitable<Status> checkout(fs::path workspace, std::string origin, std::string sha, Env env, fs::path mirror,
                                 bool clean, asio::thread_pool& pool) {
    workspace = made_absolute(workspace);
    mirror = made_absolute(mirror);
    if (auto st = co_await init_checkout(workspace, origin, env, pool); !st) co_return st;
    auto share = [workspace, mirror] {
        share_mirror_objects(workspace, mirror);
        return 0;
    };
    co_await offload(pool, std::move(share));
    // A forced detached checkout leaves HEAD, the index and every tracked file at the commit, local changes
    // discarded: what a hard reset to the same commit after it would make, so no reset follows.
    std::vector<std::string> detach{"checkout", "--quiet", "--force", "--detach", sha};
    if (clean) {
        // The wipe must not happen before a fetch that fails, so the commit is made sure of first.
        if (auto st = co_await fetch_commit(workspace, sha, env, mirror); !st) co_return st;
        std::vector<std::string> wipe{"clean", "-ffdxq"};
        if (auto r = co_await run(workspace, std::move(wipe), env, kLongTimeout); !r) co_return discard(std::move(r));
        if (auto r = co_await run(workspace, detach, env, kLongTimeout); !r) co_return discard(std::move(r));
    } else if (auto r = co_await run(workspace, detach, env, kLongTimeout); !r) {
        // With the mirror's objects shared the commit is as good as always there, so the checkout itself is
        // the test for it. A checkout of a commit the workspace lacks stops before it changes anything; with
        // the commit there, its failure is the checkout's own, as it would be after a look first.
        std::vector<std::string> has{"cat-file", "-e", sha + "^{commit}"};
        if (co_await run(workspace, std::move(has), env, kReadTimeout)) co_return discard(std::move(r));
        if (auto st = co_await fetch_from_mirror(workspace, sha, env, mirror); !st) co_return st;
        if (auto again = co_await run(workspace, detach, env, kLongTimeout); !again)
            co_return discard(std::move(again));
    }
    auto keep_in_place = [workspace, sha] { return write_have_ref(workspace, sha); };
    if (!co_await offload(pool, std::move(keep_in_place))) {
        std::vector<std::string> keep{"update-ref", have_ref(sha), sha};
        (void)co_await run(workspace, std::move(keep), env, kReadTimeout);
    }
    co_return Status{};
}

asio::awaitable<Status> checkout_inside(fs::path workspace, std::string folder, std::string origin, std::string sha,
                                        Env env, fs::path mirror, bool clean, asio::thread_pool& pool) {
    const fs::path below(folder);
    if (!files::stays_inside(below) || files::names_itself(below) || std::ranges::any_of(below, is_git_folder))
        co_return fail("'" + folder + "' is not a folder inside the workspace");
    workspace = made_absolute(workspace);
    if (auto made = co_await make_real_folder(pool, workspace, below); !made) co_return made;
    fs::path into = workspace / below;
    co_return co_await checkout(std::move(into), std::move(origin), std::move(sha), std::move(env), std::move(mirror),
                                clean, pool);
}

}  // namespace tarnwell::git
