#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "git/git.hpp"
#include "support/children.hpp"
#include "support/git_repo.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::git {
namespace {

namespace fs = std::filesystem;
using testing::await_sync;
using testing::git_sync;
using testing::GitRepo;
using testing::LoggingGit;
using testing::read_file;
using testing::TempDir;

class CheckoutTest : public ::testing::Test {
protected:
    CheckoutTest() : repo(dir / "project"), logging(dir / "log", TW_FAKES_SRC "/git-logging.sh") {
        first = repo.commit({{".gitignore", "build/\n"}, {"app.txt", "v1\n"}}, "First");
        second = repo.commit({{"app.txt", "v2\n"}, {"lib/util.txt", "util\n"}}, "Second");
        repo.push("main");
        repo.branch("trusted");
        trusted = repo.commit({{"ci/release/stage.sh", "echo trusted\n"}}, "Trusted scripts");
        repo.push("trusted");
        repo.switch_to("main");
        mirror = Mirror{dir / "data" / "mirrors" / "project.git", repo.origin_url(), repo.env()};
        if (!await_sync(mirror.fetch(pool))) throw std::runtime_error("mirror fetch failed");
        env = repo.env();
        for (auto& pair : logging.env())
            env.push_back(pair);
        workspace = dir / "data" / "workspaces" / "project" / "build";
    }

    Status check_out(const std::string& sha, bool clean, fs::path into = {}) {
        if (into.empty()) into = workspace;
        return await_sync(checkout(into, repo.origin_url(), sha, env, mirror.path, clean, pool));
    }

    std::string ws_git(std::vector<std::string> args, const fs::path& where = {}) {
        return git_sync(where.empty() ? workspace : where, std::move(args), repo.env());
    }

    TempDir dir;
    GitRepo repo;
    LoggingGit logging;
    asio::thread_pool pool{1};
    Mirror mirror;
    Env env;
    fs::path workspace;
    std::string first, second, trusted;
};

TEST_F(CheckoutTest, FirstCheckoutCreatesSharesAndRecords) {
    ASSERT_TRUE(workspace.is_absolute());
    ASSERT_TRUE(check_out(second, false));
    // The mirror's objects are read in place, so the commit is there without a fetch, and the have ref is
    // written without a git run.
    EXPECT_EQ(logging.subcommands(), (std::vector<std::string>{
                                         "init --quiet",
                                         "remote add -- origin " + repo.origin_url(),
                                         "checkout --quiet --force --detach " + second,
                                     }));
    EXPECT_EQ(read_file(workspace / ".git/objects/info/alternates"), (mirror.path / "objects").string() + "\n");
    EXPECT_EQ(ws_git({"config", "remote.origin.url"}), repo.origin_url());
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}), second);
    EXPECT_EQ(ws_git({"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD") << "HEAD should be detached";
    EXPECT_EQ(ws_git({"rev-parse", "refs/tarnwell/have/" + second.substr(0, 12)}), second);
    EXPECT_EQ(read_file(workspace / "app.txt"), "v2\n");
    EXPECT_EQ(read_file(workspace / "lib/util.txt"), "util\n");
}

TEST_F(CheckoutTest, SecondCheckoutOfAKnownCommitFetchesNothing) {
    ASSERT_TRUE(check_out(first, false));
    ASSERT_TRUE(check_out(second, false));
    logging.clear();
    ASSERT_TRUE(check_out(first, false));
    for (const auto& call : logging.subcommands())
        EXPECT_FALSE(call.starts_with("fetch")) << call;
    EXPECT_FALSE(logging.subcommands().front().starts_with("init"));
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}), first);
    EXPECT_EQ(read_file(workspace / "app.txt"), "v1\n");
    // Both commits keep their have refs.
    EXPECT_EQ(ws_git({"for-each-ref", "--format=%(objectname)", "refs/tarnwell/have/"}),
              std::min(first, second) + "\n" + std::max(first, second));
}

// A workspace made before it read the mirror's objects (or one whose alternates file someone edited) gets the
// mirror's entry beside the lines it has, once; a commit the mirror gained since then needs no fetch.
TEST_F(CheckoutTest, AWorkspaceOfItsOwnObjectsComesToShareTheMirrors) {
    ASSERT_TRUE(check_out(first, false));
    const fs::path alternates = workspace / ".git/objects/info/alternates";
    const fs::path elsewhere = dir / "elsewhere" / "objects";
    fs::create_directories(elsewhere);
    std::ofstream(alternates, std::ios::trunc) << elsewhere.string();  // no final line feed
    const std::string third = repo.commit({{"app.txt", "v3\n"}}, "Third");
    repo.push("main");
    ASSERT_TRUE(await_sync(mirror.fetch(pool)));
    logging.clear();

    ASSERT_TRUE(check_out(third, false));
    ASSERT_TRUE(check_out(third, false));
    for (const auto& call : logging.subcommands())
        EXPECT_FALSE(call.starts_with("fetch")) << call;
    EXPECT_EQ(read_file(alternates), elsewhere.string() + "\n" + (mirror.path / "objects").string() + "\n");
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}), third);
    EXPECT_EQ(read_file(workspace / "app.txt"), "v3\n");
}

TEST_F(CheckoutTest, CleanDecidesWhatAnEarlierJobLeftBehind) {
    struct Case {
        bool clean;
        bool leftovers_survive;
    };
    for (auto c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.clean);
        ASSERT_TRUE(check_out(second, false));
        std::ofstream(workspace / "app.txt") << "edited by a job\n";  // tracked
        std::ofstream(workspace / "output.log") << "untracked\n";
        fs::create_directories(workspace / "build");
        std::ofstream(workspace / "build/cache.bin") << "ignored\n";
        fs::create_directories(workspace / "nested");
        git_sync(workspace / "nested", {"init", "--quiet"}, repo.env());

        ASSERT_TRUE(check_out(second, c.clean));
        EXPECT_EQ(read_file(workspace / "app.txt"), "v2\n");
        EXPECT_EQ(fs::exists(workspace / "output.log"), c.leftovers_survive);
        EXPECT_EQ(fs::exists(workspace / "build/cache.bin"), c.leftovers_survive);
        EXPECT_EQ(fs::exists(workspace / "nested"), c.leftovers_survive);
        std::error_code ec;
        fs::remove_all(workspace / "output.log", ec);
        fs::remove_all(workspace / "build", ec);
        fs::remove_all(workspace / "nested", ec);
    }
}

TEST_F(CheckoutTest, TrustedSecondCheckoutInASubFolder) {
    ASSERT_TRUE(check_out(second, false));
    auto head = await_sync(mirror.resolve("trusted"));
    ASSERT_EQ(head, trusted);
    ASSERT_TRUE(check_out(*head, true, workspace / "trusted"));
    EXPECT_EQ(read_file(workspace / "trusted/ci/release/stage.sh"), "echo trusted\n");
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}, workspace / "trusted"), trusted);
    // The main checkout is untouched.
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}), second);
    EXPECT_EQ(read_file(workspace / "app.txt"), "v2\n");
}

// A pull request's commit decides what lies where the trusted checkout goes. Whatever it committed there, the
// trusted checkout lands in a real folder inside the workspace and no git run touches the folder beside it.
TEST_F(CheckoutTest, TrustedCheckoutNeverFollowsACommittedLink) {
    struct Case {
        std::string name;
        std::string folder;
        std::function<void(const fs::path& work)> lay;  // what the pull request commits
    };
    const Case cases[] = {
        {"the folder is a link", "trusted", [](const fs::path& w) { fs::create_symlink("../victim", w / "trusted"); }},
        {"a folder on the way is a link", "ci/trusted",
         [](const fs::path& w) { fs::create_symlink("../victim", w / "ci"); }},
        {"the folder is a link inside a real folder", "ci/trusted",
         [](const fs::path& w) {
             fs::create_directories(w / "ci");
             fs::create_symlink("../../victim", w / "ci/trusted");
         }},
        {"the folder is a file", "trusted", [](const fs::path& w) { std::ofstream(w / "trusted") << "a file\n"; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = dir / ("case" + std::to_string(++n));
        const fs::path ws = base / "build";
        fs::create_directories(base / "victim");
        std::ofstream(base / "victim/precious") << "keep\n";

        repo.switch_to("main");
        repo.branch("pr-" + std::to_string(n));
        c.lay(repo.work());
        const std::string pr = repo.commit({}, "Pull request " + std::to_string(n));
        repo.push("pr-" + std::to_string(n));
        ASSERT_TRUE(await_sync(mirror.fetch(pool)));
        ASSERT_TRUE(check_out(pr, false, ws));

        auto r = await_sync(checkout_inside(ws, c.folder, repo.origin_url(), trusted, env, mirror.path, true, pool));
        ASSERT_OK(r);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws / c.folder)));
        EXPECT_EQ(read_file(ws / c.folder / "ci/release/stage.sh"), "echo trusted\n");
        EXPECT_EQ(ws_git({"rev-parse", "HEAD"}, ws / c.folder), trusted);
        std::vector<std::string> victim;
        for (const auto& e : fs::directory_iterator(base / "victim"))
            victim.push_back(e.path().filename().string());
        EXPECT_EQ(victim, std::vector<std::string>{"precious"});
        EXPECT_EQ(read_file(base / "victim/precious"), "keep\n");
    }
    repo.switch_to("main");
}

TEST_F(CheckoutTest, TrustedFolderMustBeAFolderInsideTheWorkspace) {
    ASSERT_TRUE(check_out(second, false));
    // An absolute folder points into this test's own folder, so that a fault cannot reach beyond it.
    const std::string refused[] = {"..", "../victim", "sub/../../victim", "a/..", (dir / "victim").string(), "", ".",
                                   "./", ".git",      "sub/.GIT/x"};
    for (const auto& folder : refused) {
        SCOPED_TRACE(folder);
        logging.clear();
        auto r =
            await_sync(checkout_inside(workspace, folder, repo.origin_url(), trusted, env, mirror.path, true, pool));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "'" + folder + "' is not a folder inside the workspace");
        EXPECT_EQ(logging.calls(), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(workspace.parent_path() / "victim"));
    EXPECT_FALSE(fs::exists(dir / "victim"));
    EXPECT_FALSE(fs::exists(workspace / "sub"));
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}), second);

    for (const std::string folder : {"./deep//trusted/", "deep/.github"}) {
        SCOPED_TRACE(folder);
        auto r =
            await_sync(checkout_inside(workspace, folder, repo.origin_url(), trusted, env, mirror.path, true, pool));
        ASSERT_OK(r);
        EXPECT_EQ(ws_git({"rev-parse", "HEAD"}, workspace / folder), trusted);
    }
}

// Variables of the engine's or the login environment that point git elsewhere must not reach the engine's own
// git runs: each of these would make the checkout change another repository (a clone of the project, which
// holds every commit) or leave the workspace short of its objects or refs.
TEST_F(CheckoutTest, GitVariablesFromTheEnvironmentAreIgnored) {
    const std::pair<std::string, std::string> vars[] = {
        {"GIT_DIR", "{other}/.git"},
        {"GIT_WORK_TREE", "{other}"},
        {"GIT_INDEX_FILE", "{other}/.git/index"},
        {"GIT_OBJECT_DIRECTORY", "{other}/.git/objects"},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "{other}/.git/objects"},
        {"GIT_COMMON_DIR", "{other}/.git"},
    };
    // Answers git's output, or its failure as text, so that one case's fault does not end the others.
    auto ask = [&](const fs::path& where, std::vector<std::string> args) {
        try {
            return git_sync(where, std::move(args), repo.env());
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    };
    auto state_of_other = [&](const fs::path& other) {
        return ask(other, {"symbolic-ref", "HEAD"}) + " | " +
               ask(other, {"for-each-ref", "--format=%(refname) %(objectname)"}) + " | " +
               read_file(other / ".git/index") + " | " + read_file(other / "precious.txt");
    };
    int n = 0;
    for (const auto& [name, pattern] : vars) {
        for (bool from_engine : {false, true}) {
            SCOPED_TRACE(name + (from_engine ? " in the engine's environment" : " in the login environment"));
            const fs::path ws = dir / "ws" / std::to_string(++n);
            const fs::path other = dir / "other" / std::to_string(n);
            git_sync(dir.path(), {"clone", "--quiet", repo.origin_url(), other.string()}, repo.env());
            std::ofstream(other / "precious.txt") << "untracked\n";
            const std::string before = state_of_other(other);

            std::string value = pattern;
            if (value.starts_with("{other}")) value.replace(0, 7, other.string());
            Env given = env;
            if (from_engine) {
                ::setenv(name.c_str(), value.c_str(), 1);
            } else {
                given.emplace_back(name, value);
            }
            auto r = await_sync(checkout(ws, repo.origin_url(), second, given, mirror.path, true, pool));
            ::unsetenv(name.c_str());
            EXPECT_OK(r);
            if (!r) continue;

            EXPECT_EQ(ask(ws, {"rev-parse", "HEAD"}), second);
            EXPECT_EQ(ask(ws, {"rev-parse", have_ref(second)}), second);
            EXPECT_EQ(ask(ws, {"cat-file", "-t", second}), "commit");
            EXPECT_EQ(read_file(ws / ".git/config").find("worktree"), std::string::npos);
            EXPECT_TRUE(fs::is_regular_file(ws / ".git/index"));
            EXPECT_EQ(read_file(ws / "app.txt"), "v2\n");
            EXPECT_EQ(state_of_other(other), before);
        }
    }
}

// The checkout is the test for the commit: only a failed one looks for it, and only a missing one is fetched.
TEST_F(CheckoutTest, AFailedCheckoutLooksForTheCommitAndFetchesItOnlyWhenMissing) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& git)> arrange;  // given the workspace's .git
        bool ok;
        std::vector<std::string> calls;  // after the first checkout
    };
    const std::string detach = "checkout --quiet --force --detach " + second;
    const Case cases[] = {
        {"the mirror's objects cannot be shared",
         [](const fs::path& git) {
             fs::remove_all(git / "objects/info");
             std::ofstream(git / "objects/info") << "not a folder\n";
         },
         true,
         {detach, "cat-file -e " + second + "^{commit}",
          "fetch --quiet --no-tags -- " + mirror.path.string() + " " + second, detach}},
        {"the index is locked",
         [](const fs::path& git) { std::ofstream(git / "index.lock") << ""; },
         false,
         {detach, "cat-file -e " + second + "^{commit}"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ws = dir / "cases" / std::to_string(++n);
        ASSERT_TRUE(await_sync(init_checkout(ws, repo.origin_url(), env, pool)));
        c.arrange(ws / ".git");
        logging.clear();
        auto r = check_out(second, false, ws);
        EXPECT_EQ(logging.subcommands(), c.calls);
        if (c.ok) {
            ASSERT_OK(r);
            EXPECT_EQ(ws_git({"rev-parse", "HEAD"}, ws), second);
            EXPECT_EQ(ws_git({"rev-parse", have_ref(second)}, ws), second);
            EXPECT_EQ(read_file(ws / "app.txt"), "v2\n");
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with("git checkout: ")) << r.error().text();
        }
    }
}

// The have ref is written in place where that is all update-ref would do, and left to update-ref where it is
// not; either way a workspace ends with the refs, and the hook's record, that update-ref gives its twin.
TEST_F(CheckoutTest, TheHaveRefIsWhatUpdateRefMakes) {
    const std::string have = have_ref(second);
    const std::string name = second.substr(0, 12);
    auto hook = [](const fs::path& git) {
        fs::create_directories(git / "hooks");
        std::ofstream(git / "hooks/reference-transaction") << "#!/bin/sh\n{ echo \"$1\"; cat; } >> hook.log\n";
        fs::permissions(git / "hooks/reference-transaction", fs::perms::owner_all);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& ws)> arrange;  // after a checkout of the first commit
    };
    const Case cases[] = {
        {"nothing in the way", [](const fs::path&) {}},
        {"the ref holds another commit",
         [&](const fs::path& ws) {
             ws_git({"update-ref", have, first}, ws);
         }},
        {"the refs are packed",
         [&](const fs::path& ws) {
             ws_git({"pack-refs", "--all"}, ws);
         }},
        {"a reference-transaction hook", [&](const fs::path& ws) { hook(ws / ".git"); }},
        {"a symbolic ref stands in its place",
         [&](const fs::path& ws) {
             ws_git({"update-ref", "refs/heads/kept", first}, ws);
             ws_git({"symbolic-ref", have, "refs/heads/kept"}, ws);
         }},
        {"a lock file was left behind",
         [&](const fs::path& ws) { std::ofstream(ws / ".git/refs/tarnwell/have" / (name + ".lock")) << ""; }},
    };
    auto state = [&](const fs::path& ws) {
        return ws_git({"for-each-ref", "--format=%(refname) %(objectname) %(symref)"}, ws) + " | " +
               read_file(ws / "hook.log") + " | " +
               std::to_string(fs::exists(ws / ".git/refs/tarnwell/have" / (name + ".lock")));
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ws = dir / "ours" / std::to_string(++n);
        const fs::path twin = dir / "twins" / std::to_string(n);
        for (const auto& w : {ws, twin}) {
            ASSERT_TRUE(check_out(first, false, w));
            c.arrange(w);
        }
        ASSERT_OK(check_out(second, false, ws));
        ws_git({"checkout", "--quiet", "--force", "--detach", second}, twin);
        try {
            ws_git({"update-ref", have, second}, twin);
        } catch (const std::exception&) {
            // As the checkout does, a have ref that cannot be written is left as it is.
        }
        EXPECT_EQ(state(ws), state(twin));
        EXPECT_EQ(ws_git({"rev-parse", "HEAD"}, ws), second);
    }
}

TEST_F(CheckoutTest, CommitTheMirrorLacksFailsTheFetchAfterCreatingTheWorkspace) {
    const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
    auto r = check_out(unknown, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("git fetch: ")) << r.error().text();
    EXPECT_TRUE(fs::exists(workspace / ".git"));
    // The next checkout starts over and succeeds.
    ASSERT_TRUE(check_out(first, false));
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}), first);
}

TEST_F(CheckoutTest, FolderThatCannotBeMade) {
    std::ofstream(dir / "blocker") << "x";
    auto r = check_out(first, false, dir / "blocker" / "ws");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
}

TEST_F(CheckoutTest, OriginThatLooksLikeAnOptionIsStoredAsAnAddress) {
    auto r = await_sync(checkout(workspace, "--mirror=fetch", first, env, mirror.path, false, pool));
    ASSERT_OK(r);
    EXPECT_EQ(ws_git({"config", "remote.origin.url"}), "--mirror=fetch");
}

// Any step reads the workspace's remote: it gets the address without the token it may carry, also in a
// workspace made while the remote was written whole. Nothing ever fetches from the remote, so the address
// need not answer.
TEST_F(CheckoutTest, TheRemoteNeverHoldsTheAddressCredentials) {
    const std::string given = "https://x-access-token:tok3n-secret-1@github.invalid/o/r.git";
    const std::string shown = "https://github.invalid/o/r.git";
    ASSERT_OK(await_sync(checkout(workspace, given, first, env, mirror.path, false, pool)));
    EXPECT_EQ(ws_git({"config", "remote.origin.url"}), shown);
    EXPECT_EQ(read_file(workspace / ".git/config").find("tok3n"), std::string::npos);

    const fs::path older = dir / "data" / "workspaces" / "project" / "older";
    fs::create_directories(older);
    ws_git({"init", "--quiet"}, older);
    ws_git({"remote", "add", "origin", given}, older);
    ASSERT_OK(await_sync(checkout(older, given, second, env, mirror.path, false, pool)));
    EXPECT_EQ(ws_git({"config", "remote.origin.url"}, older), shown);
    EXPECT_EQ(read_file(older / ".git/config").find("tok3n"), std::string::npos);

    // Once mended, a checkout reads the remote from git's file and runs no git for it.
    logging.clear();
    ASSERT_OK(await_sync(checkout(older, given, first, env, mirror.path, false, pool)));
    for (const auto& call : logging.subcommands())
        EXPECT_FALSE(call.starts_with("remote")) << call;
    EXPECT_EQ(ws_git({"rev-parse", "HEAD"}, older), first);
}

TEST_F(CheckoutTest, RelativePathsAreTakenFromTheWorkingFolder) {
    auto here = fs::current_path();
    fs::current_path(dir / "data");
    auto r =
        await_sync(checkout("workspaces/relative", repo.origin_url(), second, env, "mirrors/project.git", false, pool));
    fs::current_path(here);
    ASSERT_OK(r);
    EXPECT_EQ(read_file(dir / "data/workspaces/relative/app.txt"), "v2\n");
}

}  // namespace
}  // namespace tarnwell::git
