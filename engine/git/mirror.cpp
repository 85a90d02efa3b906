#include <sys/stat.h>

#include <algorithm>
#include <ranges>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "git/folder.hpp"
#include "git/git.hpp"
#include "git/in_place.hpp"

namespace tarnwell::git {

namespace {

namespace fs = std::filesystem;

// Argument lists are built in statements of their own (base/async.hpp: temporaries inside a co_await).

asio::awaitable<Result<std::string>> mirror_git(Mirror m, std::vector<std::string> args) {
    co_return co_await run(m.path, std::move(args), m.env, kReadTimeout);
}

// The origin's fetched refs as `git ls-remote` lists them; none when it fails or lists a line it should not.
asio::awaitable<std::optional<FetchedRefs>> listed_refs(Mirror m) {
    std::vector<std::string> args{"ls-remote", "--quiet", "--", m.url, "refs/heads/*", "refs/pull/*/head"};
    Env env = without_upkeep(m.env);
    auto r = co_await run(m.path, std::move(args), std::move(env), kReadTimeout);
    if (!r) co_return std::nullopt;
    FetchedRefs refs;
    for (auto part : std::views::split(std::string_view(*r), '\n')) {
        const std::string_view line(part.begin(), part.end());
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || !full_commit_id(line.substr(0, tab))) co_return std::nullopt;
        // The patterns match the ends of names: only the names the fetch takes under the same name count.
        const std::string_view name = line.substr(tab + 1);
        if (fetched_ref(name)) refs.emplace(std::string(name), std::string(line.substr(0, tab)));
    }
    co_return refs;
}

// Whether the mirror's fetched refs are the origin's; false whenever that cannot be told.
asio::awaitable<bool> refs_current(Mirror m, asio::thread_pool& pool) {
    auto read = [m] {
        std::pair<std::optional<FetchedRefs>, std::optional<FetchedRefs>> both;
        both.first = fetched_refs_in_place(m.path);
        if (!both.first) return both;
        // A local origin, a bare repository or a work tree's, read like the mirror. Any other address (a
        // relative path is the mirror folder's, git's -C) is asked of git.
        const fs::path origin(m.url);
        if (!origin.is_absolute()) return both;
        for (const fs::path& repo : {origin, origin / ".git"}) {
            struct stat st;
            if (::lstat((repo / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::lstat((repo / "objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                both.second = fetched_refs_in_place(repo);
                break;
            }
        }
        return both;
    };
    auto [mine, theirs] = co_await offload(pool, std::move(read));
    if (!mine) co_return false;
    if (!theirs) theirs = co_await listed_refs(m);
    co_return theirs&&* theirs == *mine;
}

asio::awaitable<Status> fetch_mirror(Mirror m, asio::thread_pool& pool, FetchWhen when) {
    if (when == FetchWhen::moved && m.exists() && co_await refs_current(m, pool)) co_return Status{};
    if (!m.exists()) {
        if (auto made = co_await create_private_folder(pool, m.path); !made) co_return made;
        std::vector<std::string> init{"init", "--bare", "--quiet"};
        if (auto r = co_await run(m.path, std::move(init), m.env, kReadTimeout); !r)
            co_return fail(std::move(r.error()));
        std::vector<std::string> config{"config", "uploadpack.allowAnySHA1InWant", "true"};
        if (auto r = co_await run(m.path, std::move(config), m.env, kReadTimeout); !r)
            co_return fail(std::move(r.error()));
    }
    std::vector<std::string> fetch{"fetch",
                                   "--quiet",
                                   "--force",
                                   "--prune",
                                   "--no-tags",
                                   "--",
                                   m.url,
                                   "+refs/heads/*:refs/heads/*",
                                   "+refs/pull/*/head:refs/pull/*/head"};
    auto r = co_await run(m.path, std::move(fetch), without_upkeep(m.env), kLongTimeout);
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
}

asio::awaitable<std::optional<std::string>> resolve_in(Mirror m, std::string target) {
    std::vector<std::string> candidates;
    if (target.starts_with(kPullPrefix)) {
        candidates.push_back("refs/pull/" + target.substr(kPullPrefix.size()) + "/head");
    } else {
        candidates.push_back("refs/heads/" + target);
        candidates.push_back(target);
    }
    for (auto& candidate : candidates) {
        // No ref name or commit id begins with "-"; git would read it as an option.
        if (candidate.starts_with("-")) continue;
        std::vector<std::string> args{"rev-parse", "--verify", "--quiet", candidate + "^{commit}"};
        auto r = co_await mirror_git(m, std::move(args));
        if (r && !r->empty()) co_return std::move(*r);
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> show_in(Mirror m, std::string commit, std::string path) {
    std::vector<std::string> args{"show", commit + ":" + path};
    auto r = co_await mirror_git(m, std::move(args));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

// The subject on the first line of `out`, the author on the second.
CommitInfo info_from(std::string_view out) {
    CommitInfo info;
    auto nl = out.find('\n');
    info.subject = out.substr(0, nl);
    if (nl != std::string_view::npos) {
        std::string_view rest = out.substr(nl + 1);
        info.author = rest.substr(0, rest.find('\n'));
    }
    // Lines as the runner splits them: a "\r" before the line feed is not part of the line.
    for (auto* s : {&info.subject, &info.author})
        if (!s->empty() && s->back() == '\r') s->pop_back();
    return info;
}

asio::awaitable<CommitInfo> commit_info_in(Mirror m, std::string commit) {
    std::vector<std::string> args{"show", "--no-patch", "--format=%s%n%an", commit};
    auto r = co_await mirror_git(m, std::move(args));
    co_return info_from(r ? std::string_view(*r) : std::string_view());
}

// A name that git's revision syntax reads as nothing but itself once "refs/heads/" is put before it: letters,
// digits and "-._/" only, no "..", no empty component. Any other name could be a range, a reflog entry or a
// search to show, where rev-parse --verify takes it as one name or refuses it.
bool plain_branch_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '/';
    });
}

// The id on the first line of a show's output and the texts after it, as commit_info reads them; none when the
// output does not open with a full commit id.
std::optional<Head> head_from(std::string_view out) {
    const auto nl = out.find('\n');
    const std::string_view sha = out.substr(0, nl);
    if (!full_commit_id(sha)) return std::nullopt;
    return Head{std::string(sha), info_from(nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1))};
}

asio::awaitable<std::optional<Head>> head_in(Mirror m, std::string target) {
    if (!target.starts_with(kPullPrefix) && plain_branch_name(target)) {
        // What a fetch of a few commits leaves, a loose ref and loose objects, is read in place: two small
        // files cost this thread less than starting the git run below, which would print the same text.
        if (auto shown = shown_in_place(m.path, target)) {
            if (auto head = head_from(output_text(*shown))) co_return head;
        }
        // The same name, peeled the same way, as resolve's first candidate; "--" takes it as a revision only.
        // With the id on a line of its own before them, the texts are what commit_info reads from its run's
        // output, since the runner trims only the end of the whole.
        std::vector<std::string> args{"show", "--no-patch", "--format=%H%n%s%n%an",
                                      "refs/heads/" + target + "^{commit}", "--"};
        auto r = co_await mirror_git(m, std::move(args));
        if (r) {
            if (auto head = head_from(*r)) co_return head;
        }
    }
    auto sha = co_await resolve_in(m, target);
    if (!sha) co_return std::nullopt;
    auto info = co_await commit_info_in(m, *sha);
    co_return Head{std::move(*sha), std::move(info)};
}

asio::awaitable<std::optional<std::vector<std::string>>> changed_in(Mirror m, std::string old_commit,
                                                                    std::string new_commit) {
    // Raw names, each ended by NUL: git would otherwise quote a name with a byte outside ASCII or a control
    // character ("src/caf\303\251.c"). Without rename detection a moved file counts under both its names, as a
    // path filter must see it.
    std::vector<std::string> args{
        "-c", "core.quotePath=false", "diff", "--name-only", "--no-renames", "-z", old_commit, new_commit};
    auto r = co_await mirror_git(m, std::move(args));
    if (!r) co_return std::nullopt;
    std::vector<std::string> paths;
    for (auto part : std::views::split(std::string_view(*r), '\0')) {
        if (!part.empty()) paths.emplace_back(part.begin(), part.end());
    }
    co_return paths;
}

}  // namespace

std::string pull_ref(std::int64_t number) {
    return std::string(kPullPrefix) + std::to_string(number);
}

std::optional<std::int64_t> pull_number(std::string_view ref) {
    if (!ref.starts_with(kPullPrefix)) return std::nullopt;
    return parse_int64(ref.substr(kPullPrefix.size()));
}

bool full_commit_id(std::string_view s) {
    return (s.size() == 40 || s.size() == 64) &&
           std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The members hand a copy of the record to the coroutine, so a temporary Mirror may be awaited on.
asio::awaitable<Result<std::string>> Mirror::git(std::vector<std::string> args) const {
    return mirror_git(*this, std::move(args));
}

bool Mirror::exists() const {
    struct stat st;
    return ::stat((path / "HEAD").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

asio::awaitable<Status> Mirror::fetch(asio::thread_pool& pool, FetchWhen when) const {
    return fetch_mirror(*this, pool, when);
}

asio::awaitable<std::optional<std::string>> Mirror::resolve(std::string target) const {
    return resolve_in(*this, std::move(target));
}

asio::awaitable<std::optional<std::string>> Mirror::show(std::string commit, std::string path) const {
    return show_in(*this, std::move(commit), std::move(path));
}

asio::awaitable<CommitInfo> Mirror::commit_info(std::string commit) const {
    return commit_info_in(*this, std::move(commit));
}

asio::awaitable<std::optional<Head>> Mirror::head(std::string target) const {
    return head_in(*this, std::move(target));
}

asio::awaitable<std::optional<std::vector<std::string>>> Mirror::changed_paths(std::string old_commit,
                                                                               std::string new_commit) const {
    return changed_in(*this, std::move(old_commit), std::move(new_commit));
}

}  // namespace tarnwell::git
