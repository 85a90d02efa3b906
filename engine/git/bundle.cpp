// A job's bundle: the refs it names are made for the one `bundle create` and removed after it.
#include <algorithm>

#include "base/utf8.hpp"
#include "git/git.hpp"

namespace tarnwell::git {

namespace {

bool full_hex_id(const std::string& s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The full ids of the commits the haves name that the mirror has, from one git run: an agent may send many.
// `--ignore-missing` passes over what names no commit here (unknown, or a tree or blob). A failed run counts
// none (the bundle is then whole, and still right).
asio::awaitable<std::vector<std::string>> known_commits(Mirror m, std::vector<std::string> haves) {
    std::vector<std::string> args{"rev-list", "--no-walk=unsorted", "--ignore-missing"};
    for (const auto& have : haves) {
        if (full_hex_id(have)) args.push_back(have + "^{commit}");
    }
    std::vector<std::string> known;
    if (args.size() == 3) co_return known;
    auto out = co_await m.git(std::move(args));
    if (!out) co_return known;
    std::string_view rest(*out);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (full_hex_id(line)) known.push_back(line);
    }
    co_return known;
}

// Argument lists are built in statements of their own (base/async.hpp: temporaries inside a co_await).
asio::awaitable<Status> bundle_in(Mirror m, std::int64_t job_id, std::string sha, std::optional<std::string> trusted,
                                  std::vector<std::string> haves, std::filesystem::path file) {
    const std::string ref = job_ref(job_id);
    const std::string tref = trusted_ref(job_id);
    std::vector<std::string> set_job{"update-ref", ref, sha};
    if (auto r = co_await m.git(std::move(set_job)); !r) co_return fail(std::move(r.error()));
    std::vector<std::string> args{"bundle", "create", "--quiet", utf8::lossy(file.string()), ref};
    if (trusted) {
        std::vector<std::string> set_trusted{"update-ref", tref, *trusted};
        if (auto r = co_await m.git(std::move(set_trusted)); !r) co_return fail(std::move(r.error()));
        args.push_back(tref);
    }
    const auto known = co_await known_commits(m, std::move(haves));
    for (const auto& have : known) {
        const bool tip = have == sha || (trusted && have == *trusted);
        args.push_back(tip ? "^" + have + "^@" : "^" + have);
    }
    auto made = co_await run(m.path, std::move(args), m.env, kLongTimeout);
    // Whatever the bundle did, and whether or not the trusted ref was made.
    for (const auto& name : {ref, tref}) {
        std::vector<std::string> drop{"update-ref", "-d", name};
        (void)co_await m.git(std::move(drop));
    }
    if (!made) co_return fail(std::move(made.error()));
    co_return Status{};
}

}  // namespace

std::string job_ref(std::int64_t job_id) {
    return "refs/tarnwell/jobs/" + std::to_string(job_id);
}

std::string trusted_ref(std::int64_t job_id) {
    return "refs/tarnwell/jobs/" + std::to_string(job_id) + "-trusted";
}

asio::awaitable<Status> Mirror::bundle(std::int64_t job_id, std::string sha, std::optional<std::string> trusted,
                                       std::vector<std::string> haves, std::filesystem::path file) const {
    return bundle_in(*this, job_id, std::move(sha), std::move(trusted), std::move(haves), std::move(file));
}

}  // namespace tarnwell::git
