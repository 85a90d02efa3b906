#include "git/git.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/children.hpp"
#include "support/git_repo.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::await_sync;
using testing::GitRepo;
using testing::LoggingGit;
using testing::TempDir;

// Aliases given through the environment, so the runner's handling of output and errors is tried on the real
// git without a repository set up for each case.
Env with_aliases(Env env, const std::vector<std::pair<std::string, std::string>>& aliases) {
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(aliases.size()));
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), "alias." + aliases[i].first);
        env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), aliases[i].second);
    }
    return env;
}

std::string outcome(const Result<std::string>& r) {
    return r ? "ok: " + *r : "error: " + r.error().text();
}

TEST(GitRun, TurnsOutcomesIntoOneLine) {
    TempDir dir;
    auto env =
        with_aliases(testing::isolated_git_env(dir / "home"),
                     {
                         {"lead", "!printf '  lead  \\n \\t\\n\\n'"},
                         {"bad", "!printf 'first\\n  the message  \\n\\n\\n' >&2; printf out; exit 3"},
                         {"quiet", "!exit 1"},
                         {"blank", "!printf '  \\n\\t\\n' >&2; exit 1"},
                         {"crlf", "!printf '\\r\\nfirst one\\r\\nlast one\\r\\n' >&2; exit 1"},
                         // The cause comes first, git's advice after it: the cause is the text.
                         {"advice",
                          "!printf 'warning: w\\nfatal: the cause\\nfatal: Could not read\\n\\nand the "
                          "repository exists.\\n' >&2; exit 128"},
                         {"credentials",
                          "!printf \"fatal: unable to access 'https://ada:tok3n@example.com/x/' (http://ci@h/y): "
                          "down\\n\" >&2; exit 128"},
                         {"bytes", "!printf 'a\\377b\\n'"},
                         {"vars",
                          "!printf '%s %s %s %s' \"$GIT_TERMINAL_PROMPT\" \"$GCM_INTERACTIVE\" \"$TW_LATER\" "
                          "\"$TW_GIT_TEST_OWN\""},
                     });
    env.emplace_back("GIT_TERMINAL_PROMPT", "1");
    env.emplace_back("GCM_INTERACTIVE", "always");
    env.emplace_back("TW_LATER", "first");
    env.emplace_back("TW_LATER", "second");
    ::setenv("TW_GIT_TEST_OWN", "inherited", 1);
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"lead"}, "ok:   lead"},
        {{"bad"}, "error: git bad: first"},
        {{"quiet"}, "error: git quiet: failed"},
        {{"blank"}, "error: git blank: failed"},
        {{"crlf"}, "error: git crlf: first one"},
        {{"advice"}, "error: git advice: fatal: the cause"},
        {{"credentials"},
         "error: git credentials: fatal: unable to access 'https://example.com/x/' (http://h/y): down"},
        {{"bytes"},
         "ok: a\xEF\xBF\xBD"
         "b"},
        {{"vars"}, "ok: 0 never second inherited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto r = await_sync(run(std::nullopt, c.args, env, 60s));
        EXPECT_EQ(outcome(r), c.want);
    }
    ::unsetenv("TW_GIT_TEST_OWN");
}

TEST(GitRun, RunsInTheGivenFolder) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    auto top = await_sync(run(repo.work(), {"rev-parse", "--show-toplevel"}, repo.env(), 60s));
    EXPECT_EQ(outcome(top), "ok: " + repo.work().string());

    auto missing = await_sync(run(dir / "missing", {"status"}, repo.env(), 60s));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("git status: fatal: cannot change to ")) << missing.error().text();
}

TEST(GitRun, NoGitProgram) {
    auto r = await_sync(run(std::nullopt, {"status"}, {{"PATH", "/nonexistent"}}, 60s));
    EXPECT_EQ(outcome(r), "error: could not run git: No such file or directory (os error 2)");
}

TEST(GitRun, TimeOutKillsGitAndEverythingItStarted) {
    TempDir dir;
    auto pids = dir / "pids";
    // git runs the alias through a shell, which starts a grandchild: all three hold the output pipes.
    auto env = with_aliases(testing::isolated_git_env(dir / "home"),
                            {{"hang", "!sleep 30 & echo $PPID $$ $! > '" + pids.string() + "'; wait"}});
    auto r = await_sync(run(std::nullopt, {"hang"}, env, 1s));
    EXPECT_EQ(outcome(r), "error: git hang timed out after 1s");

    std::vector<pid_t> started;
    ASSERT_TRUE(testing::wait_until([&] {
        std::ifstream in(pids);
        started.clear();
        for (pid_t p; in >> p;)
            started.push_back(p);
        return started.size() == 3;
    }));
    for (pid_t p : started) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(testing::wait_until([&] {
            int status;
            ::waitpid(p, &status, WNOHANG);  // an orphan adopted by this test process
            return ::kill(p, 0) != 0;
        }));
    }
}

// Pull request numbers as runs and the poll's records spell them, read back; anything else reads as none.
TEST(PullRefs, NamesAndNumbers) {
    EXPECT_EQ(pull_ref(7), "pull/7");
    EXPECT_EQ(pull_ref(-3), "pull/-3");
    struct Case {
        std::string_view ref;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"pull/7", 7},
        {"pull/+7", 7},
        {"pull/-3", -3},
        {"pull/007", 7},
        {"pull/9223372036854775807", INT64_MAX},
        {"pull/-9223372036854775808", INT64_MIN},
        {"pull/9223372036854775808", std::nullopt},
        {"pull/", std::nullopt},
        {"pull/+", std::nullopt},
        {"pull/-", std::nullopt},
        {"pull/+-7", std::nullopt},
        {"pull/7/head", std::nullopt},
        {"pull/ 7", std::nullopt},
        {"pull/7 ", std::nullopt},
        {"pull/0x1f", std::nullopt},
        {"pulls/7", std::nullopt},
        {"main", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(pull_number(c.ref), c.want);
    }
    EXPECT_EQ(pull_number(pull_ref(INT64_MIN)), INT64_MIN);
}

class MirrorTest : public ::testing::Test {
protected:
    MirrorTest() : repo(dir / "project"), logging(dir / "log", TW_FAKES_SRC "/git-logging.sh") {
        main1 = repo.commit({{"README.md", "hello\n"}, {"ci/toggles", "macos=on\n"}}, "First commit");
        main2 = repo.commit({{"src/a.txt", "a\n"}, {"src/b.txt", "b\n"}, {"README.md", "hello again\n"}}, "Add sources",
                            "Grace Hopper");
        repo.push("main");
        repo.branch("feature");
        feature = repo.commit({{"feature.txt", "f\n"}}, "Feature work");
        repo.push("feature");
        repo.pull_request(7, feature);
        repo.tag("v1.0");
        repo.switch_to("main");
        mirror.path = dir / "data" / "mirrors" / "project.git";
        mirror.url = repo.origin_url();
        mirror.env = repo.env();
        for (auto& pair : logging.env())
            mirror.env.push_back(pair);
    }

    Status fetch() { return await_sync(mirror.fetch(pool)); }

    std::string refs() {
        return testing::git_sync(mirror.path, {"for-each-ref", "--format=%(refname) %(objectname)"}, repo.env());
    }

    TempDir dir;
    GitRepo repo;
    LoggingGit logging;
    asio::thread_pool pool{1};
    Mirror mirror;
    std::string main1, main2, feature;
};

TEST_F(MirrorTest, FirstFetchCreatesTheMirrorLaterOnesOnlyFetch) {
    EXPECT_FALSE(mirror.exists());
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(mirror.exists());
    const std::string fetch_call = "fetch --quiet --force --prune --no-tags -- " + repo.origin_url() +
                                   " +refs/heads/*:refs/heads/* +refs/pull/*/head:refs/pull/*/head";
    EXPECT_EQ(
        logging.subcommands(),
        (std::vector<std::string>{"init --bare --quiet", "config uploadpack.allowAnySHA1InWant true", fetch_call}));
    EXPECT_EQ(logging.calls().front(), "-C " + mirror.path.string() + " init --bare --quiet");
    EXPECT_EQ(testing::git_sync(mirror.path, {"config", "uploadpack.allowAnySHA1InWant"}, repo.env()), "true");
    EXPECT_EQ(refs(), "refs/heads/feature " + feature + "\nrefs/heads/main " + main2 + "\nrefs/pull/7/head " + feature);

    // The remote moves on: a branch goes, a pull request comes, main advances. Tags never come.
    repo.delete_remote_branch("feature");
    repo.pull_request(8, main1);
    std::string main3 = repo.commit({{"src/a.txt", std::nullopt}}, "Drop a");
    repo.push("main");
    logging.clear();
    ASSERT_TRUE(fetch());
    EXPECT_EQ(logging.subcommands(), std::vector<std::string>{fetch_call});
    EXPECT_EQ(refs(), "refs/heads/main " + main3 + "\nrefs/pull/7/head " + feature + "\nrefs/pull/8/head " + main1);
}

// A fetch that runs only when the origin's refs moved: a local origin is read in place and costs no git run
// while nothing moved; whatever moved (a push, a deleted branch, a new or moved pull request) fetches, and
// leaves the mirror as a plain fetch does.
TEST_F(MirrorTest, FetchWhenMovedRunsOnlyWhenTheOriginsRefsMoved) {
    const std::string fetch_call = "fetch --quiet --force --prune --no-tags -- " + repo.origin_url() +
                                   " +refs/heads/*:refs/heads/* +refs/pull/*/head:refs/pull/*/head";
    auto fetch_moved = [&] { return await_sync(mirror.fetch(pool, FetchWhen::moved)); };
    // No mirror yet: it is made and fetched.
    ASSERT_TRUE(fetch_moved());
    EXPECT_EQ(logging.subcommands().size(), 3u);
    const std::string first = refs();
    EXPECT_EQ(first, "refs/heads/feature " + feature + "\nrefs/heads/main " + main2 + "\nrefs/pull/7/head " + feature);

    struct Step {
        std::string what;
        std::function<void()> change;
        bool fetches;
    };
    const Step steps[] = {
        {"nothing moved", [] {}, false},
        {"a tag came", [&] { repo.tag("v2.0"); }, false},
        {"a ref the fetch does not take",
         [&] {
             repo.git({"push", "-q", "origin", "HEAD:refs/pull/7/merge"});
         },
         false},
        {"the origin's refs were packed",
         [&] {
             testing::git_sync(repo.origin(), {"pack-refs", "--all"}, repo.env());
         },
         false},
        {"a push",
         [&] {
             repo.commit({{"src/c.txt", "c\n"}}, "Add c");
             repo.push("main");
         },
         true},
        {"nothing moved since", [] {}, false},
        {"a deleted branch", [&] { repo.delete_remote_branch("feature"); }, true},
        {"a new pull request", [&] { repo.pull_request(8, main1); }, true},
        {"a moved pull request", [&] { repo.pull_request(8, main2); }, true},
        {"a nested branch",
         [&] {
             repo.branch("team/work");
             repo.push("team/work");
             repo.switch_to("main");
         },
         true},
        {"the mirror's refs were packed",
         [&] {
             testing::git_sync(mirror.path, {"pack-refs", "--all"}, repo.env());
         },
         false},
        {"a push over a packed ref",
         [&] {
             repo.commit({{"src/d.txt", "d\n"}}, "Add d");
             repo.push("main");
         },
         true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        logging.clear();
        ASSERT_TRUE(fetch_moved());
        EXPECT_EQ(logging.subcommands(), s.fetches ? std::vector<std::string>{fetch_call} : std::vector<std::string>{});
        // What a plain fetch leaves, in a mirror of its own.
        Mirror plain = mirror;
        plain.path = dir / "data" / "mirrors" / "plain.git";
        ASSERT_TRUE(await_sync(plain.fetch(pool)));
        EXPECT_EQ(refs(),
                  testing::git_sync(plain.path, {"for-each-ref", "--format=%(refname) %(objectname)"}, repo.env()));
    }
}

// An origin at any other address is asked with one ls-remote, and fetched only when what it lists moved; a
// failing ls-remote leaves the answer to the fetch, whose error it is.
TEST_F(MirrorTest, FetchWhenMovedAsksARemoteOriginWithLsRemote) {
    mirror.url = "tarnwell-test://project";
    mirror.env.emplace_back("GIT_CONFIG_COUNT", "1");
    mirror.env.emplace_back("GIT_CONFIG_KEY_0", "url." + repo.origin_url() + ".insteadOf");
    mirror.env.emplace_back("GIT_CONFIG_VALUE_0", "tarnwell-test://project");
    auto fetch_moved = [&] { return await_sync(mirror.fetch(pool, FetchWhen::moved)); };
    ASSERT_TRUE(fetch_moved());
    const std::string ls_remote = "ls-remote --quiet -- tarnwell-test://project refs/heads/* refs/pull/*/head";
    const std::string fetch_call =
        "fetch --quiet --force --prune --no-tags -- tarnwell-test://project "
        "+refs/heads/*:refs/heads/* +refs/pull/*/head:refs/pull/*/head";
    logging.clear();
    ASSERT_TRUE(fetch_moved());
    EXPECT_EQ(logging.subcommands(), std::vector<std::string>{ls_remote});
    repo.pull_request(9, main1);
    logging.clear();
    ASSERT_TRUE(fetch_moved());
    EXPECT_EQ(logging.subcommands(), (std::vector<std::string>{ls_remote, fetch_call}));
    EXPECT_EQ(testing::git_sync(mirror.path, {"rev-parse", "refs/pull/9/head"}, repo.env()), main1);

    mirror.url = (dir / "nowhere").string();
    logging.clear();
    auto r = fetch_moved();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("git fetch: fatal: '" + mirror.url + "' does not appear to be a git"))
        << r.error().text();
}

// Refs in forms the in-place reader does not take are left to git: it is asked with ls-remote, and whatever it
// lists decides.
TEST_F(MirrorTest, FetchWhenMovedLeavesOddRefsToGit) {
    ASSERT_TRUE(fetch());
    struct Case {
        std::string what;
        std::function<void()> make, undo;
    };
    const fs::path heads = repo.origin() / "refs" / "heads";
    const Case cases[] = {
        {"a symbolic ref", [&] { std::ofstream(heads / "alias") << "ref: refs/heads/main\n"; },
         [&] { fs::remove(heads / "alias"); }},
        {"a ref being written", [&] { fs::copy_file(heads / "main", heads / "main.lock"); },
         [&] { fs::remove(heads / "main.lock"); }},
        {"a link", [&] { fs::create_symlink(heads / "main", heads / "linked"); },
         [&] { fs::remove(heads / "linked"); }},
        {"a short id", [&] { std::ofstream(heads / "short") << main1.substr(0, 12) << "\n"; },
         [&] { fs::remove(heads / "short"); }},
        {"an odd name", [&] { fs::copy_file(heads / "main", heads / "caf\xC3\xA9"); },
         [&] { fs::remove(heads / "caf\xC3\xA9"); }},
        {"an odd packed-refs file", [&] { std::ofstream(repo.origin() / "packed-refs") << "garbage\n"; },
         [&] { fs::remove(repo.origin() / "packed-refs"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        logging.clear();
        // The fetch itself may refuse what git cannot read; only that git was asked counts here.
        (void)await_sync(mirror.fetch(pool, FetchWhen::moved));
        const auto calls = logging.subcommands();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.front().starts_with("ls-remote ")) << calls.front();
        c.undo();
        ASSERT_TRUE(fetch());
    }
    logging.clear();
    ASSERT_TRUE(await_sync(mirror.fetch(pool, FetchWhen::moved)));
    EXPECT_EQ(logging.subcommands().size(), 0u);
}

TEST_F(MirrorTest, FolderWithoutHeadIsSetUpAgain) {
    fs::create_directories(mirror.path);
    EXPECT_FALSE(mirror.exists());
    ASSERT_TRUE(fetch());
    EXPECT_EQ(logging.subcommands().size(), 3u);
}

// The engine's fetches start none of git's automatic maintenance after them (which could prune objects that
// workspaces read from the mirror in place), while the settings that the environment already hands git the
// same way still apply.
TEST_F(MirrorTest, FetchesStartNoMaintenance) {
    const auto trace = dir / "trace";
    mirror.url = "tarnwell-test://project";
    mirror.env.emplace_back("GIT_CONFIG_COUNT", "1");
    mirror.env.emplace_back("GIT_CONFIG_KEY_0", "url." + repo.origin_url() + ".insteadOf");
    mirror.env.emplace_back("GIT_CONFIG_VALUE_0", "tarnwell-test://project");
    mirror.env.emplace_back("GIT_TRACE", trace.string());
    ASSERT_TRUE(fetch());
    repo.commit({{"src/c.txt", "c\n"}}, "Add c");
    repo.push("main");
    ASSERT_TRUE(fetch());
    EXPECT_EQ(testing::git_sync(mirror.path, {"rev-parse", "refs/heads/main"}, repo.env()),
              repo.git({"rev-parse", "HEAD"}));
    const std::string traced = testing::read_file(trace);
    EXPECT_NE(traced.find("fetch"), std::string::npos) << "the trace should show the fetch";
    EXPECT_EQ(traced.find("maintenance"), std::string::npos) << traced;
}

TEST_F(MirrorTest, FetchErrors) {
    auto marker = dir / "marker";
    struct Case {
        std::string url;
        std::string want_prefix;
    };
    // A login the server refuses, with the user and password in the address.
    testing::HttpServer refusing;
    refusing.otherwise([](const testing::HttpRequest&) {
        return testing::HttpReply{.status = 401,
                                  .body = "",
                                  .content_type = "text/plain",
                                  .headers = {{"WWW-Authenticate", "Basic realm=\"git\""}}};
    });
    const std::string refusing_host = refusing.url().substr(std::string_view("http://").size());
    const Case cases[] = {
        // Git's cause, not the advice it prints last ("... and the repository exists.").
        {(dir / "nowhere").string(),
         "git fetch: fatal: '" + (dir / "nowhere").string() + "' does not appear to be a git repository"},
        {"https://ada:s3cret@nowhere.invalid/shop.git",
         "git fetch: fatal: unable to access 'https://nowhere.invalid/shop.git/': Could not resolve host: "
         "nowhere.invalid"},
        {"http://ada:s3cret@" + refusing_host + "/shop.git",
         "git fetch: fatal: Authentication failed for '" + refusing.url() + "/shop.git/'"},
        // Read as an option this would run a program of the address's choosing on the engine's machine.
        {"--upload-pack=touch " + marker.string(), "git fetch: "},
        {"-oProxyCommand=touch " + marker.string(), "git fetch: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        mirror.url = c.url;
        auto r = fetch();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with(c.want_prefix)) << r.error().text();
        EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
        EXPECT_FALSE(fs::exists(marker));
    }

    // The folder cannot be made: the system's error, nothing else.
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data" / "file") << "x";
    mirror.path = dir / "data" / "file" / "project.git";
    mirror.url = repo.origin_url();
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
}

TEST_F(MirrorTest, Resolves) {
    ASSERT_TRUE(fetch());
    struct Case {
        std::string target;
        std::optional<std::string> want;
        std::vector<std::string> asked;  // the names given to rev-parse, in order
    };
    const Case cases[] = {
        {"main", main2, {"refs/heads/main^{commit}"}},
        {"feature", feature, {"refs/heads/feature^{commit}"}},
        {"pull/7", feature, {"refs/pull/7/head^{commit}"}},
        {"pull/17", std::nullopt, {"refs/pull/17/head^{commit}"}},
        {"pull/", std::nullopt, {"refs/pull//head^{commit}"}},
        {main1, main1, {"refs/heads/" + main1 + "^{commit}", main1 + "^{commit}"}},
        {main1.substr(0, 10),
         main1,
         {"refs/heads/" + main1.substr(0, 10) + "^{commit}", main1.substr(0, 10) + "^{commit}"}},
        {"refs/heads/main", main2, {"refs/heads/refs/heads/main^{commit}", "refs/heads/main^{commit}"}},
        {"nothing", std::nullopt, {"refs/heads/nothing^{commit}", "nothing^{commit}"}},
        {"--all", std::nullopt, {"refs/heads/--all^{commit}"}},
        {"-h", std::nullopt, {"refs/heads/-h^{commit}"}},
        {"v1.0", std::nullopt, {"refs/heads/v1.0^{commit}", "v1.0^{commit}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        logging.clear();
        EXPECT_EQ(await_sync(mirror.resolve(c.target)), c.want);
        std::vector<std::string> asked;
        for (const auto& call : logging.subcommands()) {
            ASSERT_TRUE(call.starts_with("rev-parse --verify --quiet ")) << call;
            asked.push_back(call.substr(std::string("rev-parse --verify --quiet ").size()));
        }
        EXPECT_EQ(asked, c.asked);
    }
}

// A poll reads a new head's id, subject and author from the mirror's files where they are loose, else with one
// git run where it can; whichever way they are read, they are what resolve and commit_info answer.
TEST_F(MirrorTest, HeadIsWhatResolveAndCommitInfoAnswer) {
    repo.branch("wrapped");
    const std::string wrapped =
        repo.commit({{"w.txt", "w\n"}}, "A subject that\nwraps onto a second line\n\nThe body.");
    repo.push("wrapped");
    // A subject ending in a carriage return, which commit's clean-up would have dropped.
    const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"});
    const std::string crlf = repo.git({"commit-tree", tree, "-p", wrapped, "-m", "Ends in a return\r"});
    repo.git({"update-ref", "refs/heads/crlf", crlf});
    repo.push("crlf");
    repo.switch_to("main");
    ASSERT_TRUE(fetch());
    struct Case {
        std::string target;
        std::size_t runs;  // git runs for the answer
    };
    const Case cases[] = {
        {"main", 0},
        {"wrapped", 0},
        {"crlf", 0},
        {"pull/7", 2},
        {"pull/17", 1},
        {"nothing", 3},
        {"-h", 2},
        {"--all", 2},
        {main1, 4},
        {main1.substr(0, 10), 4},
        {"refs/heads/main", 4},
        {"main~1", 2},
        {"feature..main", 2},
        {"v1.0", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::optional<Head> want;
        if (auto sha = await_sync(mirror.resolve(c.target))) want = Head{*sha, await_sync(mirror.commit_info(*sha))};
        logging.clear();
        EXPECT_EQ(await_sync(mirror.head(c.target)), want);
        EXPECT_EQ(logging.subcommands().size(), c.runs);
    }
    EXPECT_EQ(await_sync(mirror.head("main")), (Head{main2, {"Add sources", "Grace Hopper"}}));
    EXPECT_EQ(await_sync(mirror.head("main~1")), (Head{main1, {"First commit", "Ada Builder"}}));
    EXPECT_EQ(await_sync(mirror.head("wrapped")),
              (Head{wrapped, {"A subject that wraps onto a second line", "Ada Builder"}}));
    EXPECT_EQ(await_sync(mirror.head("crlf")), (Head{crlf, {"Ends in a return", "Ada Builder"}}));

    // Packed, the same heads take the git run.
    testing::git_sync(mirror.path, {"pack-refs", "--all"}, repo.env());
    logging.clear();
    EXPECT_EQ(await_sync(mirror.head("main")), (Head{main2, {"Add sources", "Grace Hopper"}}));
    EXPECT_EQ(logging.subcommands().size(), 1u);
}

// Commit objects as git stores them, odd ones included, each the head of a branch in the mirror: read in place
// or by git, the answer is the one git gives (resolve and commit_info), and only the plain ones skip git.
TEST_F(MirrorTest, HeadReadInPlaceIsWhatGitPrints) {
    ASSERT_TRUE(fetch());
    const std::string tree = testing::git_sync(mirror.path, {"rev-parse", main1 + "^{tree}"}, repo.env());
    const std::string head = "tree " + tree + "\nparent " + main1 + "\n";
    const std::string ada = "author Ada Builder <ada@example.com> 1700000000 +0000\n";
    const std::string by = "committer Ada Builder <ada@example.com> 1700000000 +0000\n";
    struct Case {
        std::string name;
        std::string object;  // the commit's bytes
        bool in_place;
    };
    const Case cases[] = {
        {"plain", head + ada + by + "\nSubject\n\nBody\n", true},
        {"blank-lines-first", head + ada + by + "\n\n  \t\nLate subject  \t\ngoes on\r\n\nbody", true},
        {"no-message", head + ada + by, true},
        {"only-blank-message", head + ada + by + "\n \n\n", true},
        {"spaced-author", head + "author   Spaced   Name \t <s@x> 1 +0000\n" + by + "\nS\n", true},
        {"author-without-mail", head + "author No Mail 1 +0000\n" + by + "\nS\n", true},
        {"author-without-close", head + "author Open <mail 1 +0000\n" + by + "\nS\n", true},
        {"author-mail-only", head + "author <m@x> 1 +0000\n" + by + "\nS\n", true},
        {"no-author", head + by + "\nS\n", true},
        {"two-authors", head + ada + "author Second Author <b@x> 1 +0000\n" + by + "\nS\n", true},
        {"signed",
         head + ada + by + "gpgsig -----BEGIN PGP SIGNATURE-----\n author Not This <n@x>\n \n -----END\n\nS\n", true},
        {"inner-return", head + ada + by + "\nA\rB\n", true},
        {"not-utf8", head + ada + by + "\nBad \xff\xfe bytes\n", true},
        {"unicode-space-then-no-author", head + by + "\nEnds in a no-break space\xc2\xa0\n", true},
        {"encoding", head + ada + by + "encoding ISO-8859-1\n\nCaf\xe9\n", false},
        {"nul", head + ada + by + "\nBefore" + std::string(1, '\0') + "after\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / ("object-" + c.name);
        std::ofstream(file, std::ios::binary) << c.object;
        const std::string sha = testing::git_sync(
            mirror.path, {"hash-object", "-t", "commit", "-w", "--literally", file.string()}, repo.env());
        testing::git_sync(mirror.path, {"update-ref", "refs/heads/case/" + c.name, sha}, repo.env());
        std::optional<Head> want;
        if (auto got = await_sync(mirror.resolve("case/" + c.name)))
            want = Head{*got, await_sync(mirror.commit_info(*got))};
        ASSERT_TRUE(want);
        EXPECT_EQ(want->sha, sha);
        logging.clear();
        EXPECT_EQ(await_sync(mirror.head("case/" + c.name)), want);
        EXPECT_EQ(logging.subcommands().empty(), c.in_place);
    }

    // What is not a loose ref to a loose commit is left to git: a symbolic ref, a tag, a packed object.
    testing::git_sync(mirror.path, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"}, repo.env());
    testing::git_sync(mirror.path, {"tag", "-a", "-m", "annotated", "annotated", main2}, repo.env());
    // git keeps a tag out of a branch; a ref file written by hand holds one all the same.
    std::ofstream(mirror.path / "refs" / "heads" / "to-tag")
        << testing::git_sync(mirror.path, {"rev-parse", "refs/tags/annotated"}, repo.env()) << "\n";
    for (const std::string name : {"alias", "to-tag"}) {
        SCOPED_TRACE(name);
        logging.clear();
        EXPECT_EQ(await_sync(mirror.head(name)), (Head{main2, {"Add sources", "Grace Hopper"}}));
        EXPECT_FALSE(logging.subcommands().empty());
    }
    testing::git_sync(mirror.path, {"repack", "-a", "-d", "-q"}, repo.env());
    testing::git_sync(mirror.path, {"prune-packed"}, repo.env());
    logging.clear();
    EXPECT_EQ(await_sync(mirror.head("main")), (Head{main2, {"Add sources", "Grace Hopper"}}));
    EXPECT_EQ(logging.subcommands().size(), 1u);
}

TEST_F(MirrorTest, Reads) {
    ASSERT_TRUE(fetch());
    EXPECT_EQ(await_sync(mirror.show(main1, "ci/toggles")), "macos=on");
    EXPECT_EQ(await_sync(mirror.show(main2, "README.md")), "hello again");
    EXPECT_EQ(await_sync(mirror.show(main1, "src/a.txt")), std::nullopt);
    EXPECT_EQ(await_sync(mirror.show("0123456789abcdef0123456789abcdef01234567", "README.md")), std::nullopt);

    EXPECT_EQ(await_sync(mirror.commit_info(main2)), (CommitInfo{"Add sources", "Grace Hopper"}));
    EXPECT_EQ(await_sync(mirror.commit_info(main1)), (CommitInfo{"First commit", "Ada Builder"}));
    EXPECT_EQ(await_sync(mirror.commit_info("0123456789abcdef0123456789abcdef01234567")), (CommitInfo{}));

    using Paths = std::optional<std::vector<std::string>>;
    EXPECT_EQ(await_sync(mirror.changed_paths(main1, main2)), (Paths{{"README.md", "src/a.txt", "src/b.txt"}}));
    EXPECT_EQ(await_sync(mirror.changed_paths(main2, feature)), (Paths{{"feature.txt"}}));
    EXPECT_EQ(await_sync(mirror.changed_paths(main2, main2)), (Paths{std::vector<std::string>{}}));
    EXPECT_EQ(await_sync(mirror.changed_paths(main1, "0123456789abcdef0123456789abcdef01234567")), std::nullopt);
}

// Path filters compare these names with the files a job cares about: they must be the tree's own names, and a
// moved file must count where it went and where it came from.
TEST_F(MirrorTest, ChangedPathsAreRawNamesWithBothSidesOfAMove) {
    const std::string moved = repo.commit({{"src/a.txt", std::nullopt},
                                           {"lib/a.txt", "a\n"},
                                           {"src/caf\xC3\xA9.c", "int x;\n"},
                                           {"docs/two\nlines.md", "two\n"},
                                           {"docs/tab\there \"quoted\".md", "t\n"}},
                                          "Move and add");
    repo.push("main");
    ASSERT_TRUE(fetch());
    using Paths = std::optional<std::vector<std::string>>;
    EXPECT_EQ(
        await_sync(mirror.changed_paths(main2, moved)),
        (Paths{{"docs/tab\there \"quoted\".md", "docs/two\nlines.md", "lib/a.txt", "src/a.txt", "src/caf\xC3\xA9.c"}}));
}

// The engine's own git runs in a mirror ignore variables that would send them to another repository (here the
// project's working repository) or hide the remote's refs from the fetch.
TEST_F(MirrorTest, FetchIgnoresGitVariablesThatPointElsewhere) {
    const fs::path other = repo.work() / ".git";
    const std::pair<std::string, std::string> vars[] = {
        {"GIT_DIR", other.string()},
        {"GIT_COMMON_DIR", other.string()},
        {"GIT_OBJECT_DIRECTORY", (other / "objects").string()},
        {"GIT_NAMESPACE", "elsewhere"},
    };
    auto ask = [&](const fs::path& where, std::vector<std::string> args) {
        try {
            return testing::git_sync(where, std::move(args), repo.env());
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    };
    const std::string other_state = ask(repo.work(), {"for-each-ref"}) + ask(repo.work(), {"config", "core.bare"});
    const Mirror plain = mirror;
    int n = 0;
    for (const auto& [name, value] : vars) {
        SCOPED_TRACE(name);
        mirror = plain;
        mirror.path = dir / "data" / "mirrors" / (std::to_string(++n) + ".git");
        mirror.env.emplace_back(name, value);
        EXPECT_TRUE(fetch());
        EXPECT_TRUE(mirror.exists());
        EXPECT_EQ(ask(mirror.path, {"for-each-ref", "--format=%(refname) %(objectname)"}),
                  "refs/heads/feature " + feature + "\nrefs/heads/main " + main2 + "\nrefs/pull/7/head " + feature);
        EXPECT_EQ(ask(mirror.path, {"cat-file", "-t", main2}), "commit");
        EXPECT_EQ(await_sync(mirror.resolve("pull/7")), feature);
        EXPECT_EQ(ask(repo.work(), {"for-each-ref"}) + ask(repo.work(), {"config", "core.bare"}), other_state);
    }
}

TEST_F(MirrorTest, ReadsAMirrorThatDoesNotExist) {
    EXPECT_EQ(await_sync(mirror.resolve("main")), std::nullopt);
    EXPECT_EQ(await_sync(mirror.show(main1, "README.md")), std::nullopt);
    EXPECT_EQ(await_sync(mirror.commit_info(main1)), (CommitInfo{}));
    EXPECT_EQ(await_sync(mirror.changed_paths(main1, main2)), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::git
