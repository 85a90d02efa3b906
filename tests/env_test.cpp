/*
 * Exercises capture(), which runs a login shell and turns the NUL-separated NAME=value records it
 * prints into a map, and login_shell(), which picks that shell. When the shell gives no usable
 * answer, the map is built from the engine's own variables instead. Two tests have their script
 * write process ids to a file, so that gone() can confirm that the processes were ended.
 */
#include "env/env.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwell::testing::TempDir;
using tarnwell::testing::wait_until;

// An engine environment with the names the capture treats specially.
process::Env engine_env(const fs::path& home) {
    // BAD_VALUE is not valid UTF-8. The fallback is expected to leave it out, along with TERM,
    // PWD, SHLVL and the two TARNWELL names.
    return {
        {"HOME", home.string()},
        {"USER", "ada"},
        {"LOGNAME", "ada"},
        {"TMPDIR", "/tmp/ada"},
        {"SSH_AUTH_SOCK", "/tmp/agent.sock"},
        {"PATH", "/usr/bin:/bin"},
        {"TERM", "xterm-256color"},
        {"PWD", "/somewhere"},
        {"SHLVL", "1"},
        {"TARNWELL_HOME", "/data"},
        {"TARNWELL_SECRETS_FILE", "/data/secrets"},
        {"ENGINE_ONLY", "kept in the fallback"},
        {"BAD_VALUE", "\xff\xfe"},
    };
}

// A stand-in login shell: a script that ignores its arguments (after noting them) and runs `body`.
fs::path shell_script(const TempDir& dir, const std::string& body) {
    auto p = dir.write("shell.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// The doubled backslashes leave \0 and \377 for the shell's printf to turn into bytes; a real NUL
// would cut the literal short when it becomes a std::string. A record must not start with an octal
// digit, or printf would read it as part of the \0 escape.
const std::string kFixture =
    "PATH=/fixture/bin:/usr/bin\\0A=x=y=z\\0NO_EQUALS\\0B=\\377\\0B=later\\0EMPTY=\\0USER=shell-user\\0"
    "TERM=dumb\\0PWD=/x\\0OLDPWD=/y\\0SHLVL=3\\0_=/usr/bin/env\\0TERM_PROGRAM=t\\0TERM_SESSION_ID=s\\0"
    "TARNWELL_HOME=/h\\0TARNWELL_SECRETS_FILE=/s\\0BYTES=a\\376b\\0";

TEST(Capture, TakesWhatTheLoginShellPrints) {
    TempDir dir;
    auto shell = shell_script(dir, "printf '" + kFixture + "'\n");
    auto got = capture({.shell = shell.string(), .limit = 15s, .own = engine_env(dir / "home")});
    EXPECT_EQ(tarnwell::testing::read_file(dir / "args"), "-l\n-c\n/usr/bin/env -0\n");
    // A is split at its first equals sign, the second B wins, and NO_EQUALS is dropped while EMPTY
    // stays. ENGINE_ONLY is absent because a usable answer is topped up with just a few engine
    // variables.
    Captured want{
        {"PATH", "/fixture/bin:/usr/bin"},
        {"A", "x=y=z"},
        {"B", "later"},
        {"EMPTY", ""},
        {"USER", "shell-user"},
        {"BYTES",
         "a\xEF\xBF\xBD"
         "b"},
        // Missing from the shell's answer, carried over from the engine's.
        {"HOME", (dir / "home").string()},
        {"LOGNAME", "ada"},
        {"TMPDIR", "/tmp/ada"},
        {"SSH_AUTH_SOCK", "/tmp/agent.sock"},
    };
    EXPECT_EQ(got, want);
}

TEST(Capture, RealLoginShellReadsTheProfile) {
    TempDir dir;
    dir.write("home/.profile", "export TW_FROM_PROFILE='set by the profile'\n");
    auto own = engine_env(dir / "home");
    // HOME points into the temporary folder, so the login shell reads the .profile written there.
    auto got = capture({.shell = "/bin/sh", .limit = 15s, .own = own});
    EXPECT_EQ(got["TW_FROM_PROFILE"], "set by the profile");
    // The profile's value rules out the fallback, so ENGINE_ONLY must have come through the shell,
    // which inherits the engine's variables.
    EXPECT_EQ(got["ENGINE_ONLY"], "kept in the fallback");
    EXPECT_FALSE(got["PATH"].empty());
    for (const char* dropped : {"TERM", "PWD", "SHLVL", "TARNWELL_HOME", "TARNWELL_SECRETS_FILE", "_"})
        EXPECT_FALSE(got.contains(dropped)) << dropped;
}

struct FallbackCase {
    std::string name;
    std::string body;  // the stand-in shell's script
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, UsesTheEnginesOwnVariablesWithTheExtendedPath) {
    TempDir dir;
    auto shell = GetParam().body.empty() ? fs::path("/nonexistent/shell") : shell_script(dir, GetParam().body);
    auto got = capture({.shell = shell.string(), .limit = 1s, .own = engine_env(dir / "home")});
    // NoPath prints HOME=/elsewhere, yet HOME stays the engine's: an answer without PATH is
    // discarded whole. The added folders go in front of the engine's /usr/bin:/bin.
    Captured want{
        {"HOME", (dir / "home").string()},
        {"USER", "ada"},
        {"LOGNAME", "ada"},
        {"TMPDIR", "/tmp/ada"},
        {"SSH_AUTH_SOCK", "/tmp/agent.sock"},
        {"ENGINE_ONLY", "kept in the fallback"},
        {"PATH",
         (dir / "home").string() + "/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin"},
    };
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Capture, Fallback,
                         ::testing::Values(FallbackCase{"NoPath", "printf 'A=1\\0HOME=/elsewhere\\0'\n"},
                                           FallbackCase{"NothingPrinted", "exit 0\n"}, FallbackCase{"CannotStart", ""},
                                           FallbackCase{"PastTheLimit", "sleep 30\nprintf 'PATH=/late\\0'\n"}),
                         [](const auto& info) { return info.param.name; });

TEST(Capture, FallbackWithoutPathOrHome) {
    // A missing HOME counts as empty, which gives /.local/bin, and a missing PATH is replaced by
    // the four system folders at the end.
    auto got = capture({.shell = "/nonexistent/shell", .limit = 1s, .own = {{"LANG", "C.UTF-8"}}});
    EXPECT_EQ(got, (Captured{{"LANG", "C.UTF-8"},
                             {"PATH",
                              "/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:"
                              "/usr/bin:/bin:/usr/sbin:/sbin"}}));
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// Polls until signal 0 can no longer be sent. An ended child stays visible to kill until it is
// reaped, so waitpid runs first in each round; its result is ignored because the process may not
// be a child of this one.
bool gone(pid_t pid) {
    return wait_until([&] {
        int status;
        ::waitpid(pid, &status, WNOHANG);  // adopted when its shell died
        return ::kill(pid, 0) != 0;
    });
}

TEST(Capture, ShellPastTheLimitIsKilledWithItsGroup) {
    TempDir dir;
    auto pidfile = dir / "pids";
    // $$ is the shell and $! its background sleep; wait keeps the shell running past the
    // one-second limit.
    auto shell = shell_script(dir, "sleep 30 & echo $$ $! > '" + pidfile.string() + "'\nwait\n");
    auto got = capture({.shell = shell.string(), .limit = 1s, .own = engine_env(dir / "home")});
    EXPECT_EQ(got["ENGINE_ONLY"], "kept in the fallback");
    std::ifstream in(pidfile);
    pid_t shell_pid = 0, child = 0;
    in >> shell_pid >> child;
    // An id of 0 would make kill address the caller's own process group and succeed, so both ids
    // must be positive before gone() uses them.
    ASSERT_GT(shell_pid, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(gone(shell_pid));
    EXPECT_TRUE(gone(child));
}

TEST(Capture, ChildLeftHoldingTheOutputDoesNotHangAndIsKilled) {
    TempDir dir;
    auto pidfile = dir / "bg";
    // The background sleep inherits the shell's output and holds it open for 30 seconds, so
    // capture() cannot rely on the output ending when the shell exits.
    auto shell =
        shell_script(dir, "printf 'PATH=/from/profile\\0'\nsleep 30 & echo $! > '" + pidfile.string() + "'\nexit 0\n");
    auto got = capture({.shell = shell.string(), .limit = 1s, .own = engine_env(dir / "home")});
    // The shell finished in time, so its answer counts.
    EXPECT_EQ(got["PATH"], "/from/profile");
    EXPECT_FALSE(got.contains("ENGINE_ONLY"));
    pid_t bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(gone(bg));
}

TEST(LoginShell, ChoosesTheShell) {
    std::string account_shell = "/bin/zsh";
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) account_shell = pw->pw_shell;
    struct Case {
        process::Env own;
        std::string want;
    };
    // An empty SHELL counts as unset.
    const Case cases[] = {
        {{{"SHELL", "/usr/local/bin/fish"}}, "/usr/local/bin/fish"},
        {{{"SHELL", ""}}, account_shell},
        {{}, account_shell},
    };
    for (const auto& c : cases)
        EXPECT_EQ(login_shell(c.own), c.want);
}

}  // namespace
}  // namespace tarnwell::env
