// The desktop's Secret Service as the keychain (no `security` tool): the commands and their failures against
// the stand-in client, and one real round trip through a private session bus and keyring daemon.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "base/codec.hpp"
#include "base/process.hpp"
#include "secrets/detail.hpp"
#include "secrets/secrets.hpp"
#include "support/children.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::secrets {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;
using testing::read_file;

// An environment variable set for the life of the value, then put back as it was.
class EnvSet {
public:
    EnvSet(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvSet() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvSet(const EnvSet&) = delete;
    EnvSet& operator=(const EnvSet&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TARNWELL_SECRETS_FILE");
        ::unsetenv("FAKE_SECRET_TOOL_FAIL");
        ::setenv("FAKE_SECRET_TOOL_DIR", dir.path().c_str(), 1);
        tools.security.clear();
        tools.secret_tool = fs::path(TW_FAKES_DIR) / "secret-tool";
    }
    void TearDown() override {
        ::unsetenv("TARNWELL_SECRETS_FILE");
        ::unsetenv("FAKE_SECRET_TOOL_FAIL");
        ::unsetenv("FAKE_SECRET_TOOL_HOLD");
        ::unsetenv("FAKE_SECRET_TOOL_DIR");
    }
    fs::path item(const std::string& service, const std::string& account) {
        return dir / (codec::hex_encode(service) + "." + codec::hex_encode(account));
    }
    void store(const std::string& service, const std::string& account, const std::string& data) {
        dir.write(item(service, account).filename().string(), data);
    }
    std::string argv_log() { return read_file(dir / "argv.log"); }
    void clear_logs() {
        fs::remove(dir / "argv.log");
        fs::remove(dir / "stdin.log");
    }
    std::optional<Found> find(const std::string& name, const Map& refs = {}) {
        return lookup(tools, name, "proj", "pipe", {}, refs);
    }

    testing::TempDir dir;
    Tools tools;
};

TEST_F(SecretServiceTest, StoresFindsAndClearsByServiceAndAccount) {
    ASSERT_OK(set(tools, "proj/pipe", "TOKEN", "s3cret value"));
    EXPECT_EQ(argv_log(), "store|--label=Tarnwell: proj/pipe/TOKEN|--|service|tarnwell|account|proj/pipe/TOKEN\n");
    // The value travels only on standard input, in the same form as the macOS keychain keeps it.
    EXPECT_EQ(read_file(dir / "stdin.log"), "b64:" + codec::base64_encode("s3cret value"));
    EXPECT_EQ(argv_log().find("s3cret"), std::string::npos);
    EXPECT_EQ(find("TOKEN"), (Found{"s3cret value", "proj/pipe"}));
    // Storing again replaces the item.
    ASSERT_OK(set(tools, "proj/pipe", "TOKEN", "newer"));
    EXPECT_EQ(find("TOKEN"), (Found{"newer", "proj/pipe"}));

    // Another program's item is read exactly as stored: its last line feed is part of it.
    store("other", "team/item", "line\n");
    EXPECT_EQ(find("REF", {{"REF", "keychain:other/team/item"}}), (Found{"line\n", "keychain:other/team/item"}));
    EXPECT_EQ(keychain_read(tools, "other", "team/item"), "line\n");
    EXPECT_EQ(keychain_read(tools, "other", "none"), std::nullopt) << "no such item is no value";

    // Removing what is not there only looks.
    clear_logs();
    ASSERT_OK(set(tools, "shared", "GONE", ""));
    EXPECT_EQ(argv_log(), "lookup|--|service|tarnwell|account|shared/GONE\n");
    clear_logs();
    ASSERT_OK(set(tools, "proj/pipe", "TOKEN", ""));
    EXPECT_EQ(
        argv_log(),
        "lookup|--|service|tarnwell|account|proj/pipe/TOKEN\nclear|--|service|tarnwell|account|proj/pipe/TOKEN\n");
    EXPECT_FALSE(fs::exists(item("tarnwell", "proj/pipe/TOKEN")));
    EXPECT_EQ(find("TOKEN"), std::nullopt);
    // An item that went after the lookup: the clear finds nothing, which is what was asked for.
    EXPECT_OK(detail::secret_tool_clear(tools, kService, "proj/pipe/TOKEN"));

    // Code signing identities are the macOS keychain's alone: nothing is asked.
    clear_logs();
    EXPECT_EQ(signing_identity(tools), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "argv.log"));
}

// The client reads an argument that begins with "-" as an option, wherever it stands: an account such as
// "-h/API_KEY" or a project "-hq" must still name the item, not ask for the usage text.
TEST_F(SecretServiceTest, AccountsThatBeginWithADash) {
    const std::pair<std::string, std::string> cases[] = {{"-h", "API_KEY"}, {"-hq", "TOKEN"}, {"-hq/pipe", "TOKEN"},
                                                         {"--help", "X"},   {"--", "X"},      {"-", "X"}};
    for (const auto& [scope, name] : cases) {
        SCOPED_TRACE(scope + "/" + name);
        const std::string account = scope + "/" + name;
        ASSERT_OK(set(tools, scope, name, "value of " + account));
        EXPECT_TRUE(fs::exists(item("tarnwell", account)));
        EXPECT_EQ(keychain_read(tools, kService, account), "b64:" + codec::base64_encode("value of " + account));
        ASSERT_OK(set(tools, scope, name, ""));
        EXPECT_FALSE(fs::exists(item("tarnwell", account)));
        EXPECT_EQ(keychain_read(tools, kService, account), std::nullopt);
    }
    store("tarnwell", "-hq/pipe/TOKEN", "b64:" + codec::base64_encode("kept"));
    EXPECT_EQ(lookup(tools, "TOKEN", "-hq", "pipe", {}, {}), (Found{"kept", "-hq/pipe"}));
}

TEST_F(SecretServiceTest, FailuresAreOneLineAndLookupsFindNothing) {
    store("tarnwell", "shared/A", "b64:" + codec::base64_encode("kept"));
    struct Case {
        std::string fail, want;
    };
    const Case cases[] = {
        {"nobus", "keychain: no Secret Service is running: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {"locked", "keychain: secret-tool: Cannot create an item in a locked collection"},
        {"silent", "keychain: secret-tool exited with status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        ::setenv("FAKE_SECRET_TOOL_FAIL", c.fail.c_str(), 1);
        // Far more than a pipe holds: the client quits before it has read it, and what it said still wins.
        auto got = set(tools, "shared", "A", std::string(1 << 20, 'v'));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
        EXPECT_EQ(find("A"), std::nullopt) << "a lookup never fails, it finds nothing";
        EXPECT_OK(set(tools, "shared", "A", "")) << "an item that cannot be read is not there to remove";
    }
    ::unsetenv("FAKE_SECRET_TOOL_FAIL");
    EXPECT_EQ(find("A"), (Found{"kept", "shared"}));

    tools.secret_tool = dir / "no-such-tool";
    auto missing = set(tools, "shared", "A", "v");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(find("A"), std::nullopt);
}

TEST_F(SecretServiceTest, AClientThatHangsIsKilledAtTheLimit) {
    // The hold file is never removed: every run waits until it is killed.
    auto hold = dir.write("hold", "");
    ::setenv("FAKE_SECRET_TOOL_HOLD", hold.c_str(), 1);
    tools.timeout = std::chrono::milliseconds(250);
    store("tarnwell", "shared/A", "b64:" + codec::base64_encode("stored"));

    auto stored = set(tools, "shared", "A", "v");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), "keychain: secret-tool timed out after 250ms");
    EXPECT_EQ(find("A"), std::nullopt);
    EXPECT_TRUE(unset(tools, "shared", "A"));
    ::unsetenv("FAKE_SECRET_TOOL_HOLD");

    std::istringstream pids(read_file(dir / "held.pids"));
    for (pid_t pid; pids >> pid;) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(testing::gone_now(pid));
    }
    EXPECT_EQ(read_file(item("tarnwell", "shared/A")), "b64:" + codec::base64_encode("stored"));
}

TEST_F(SecretServiceTest, TheSecretsFileStillReplacesTheKeyring) {
    auto path = dir / "secrets.json";
    ::setenv("TARNWELL_SECRETS_FILE", path.c_str(), 1);
    ASSERT_OK(set(tools, "proj", "TOKEN", "filed"));
    EXPECT_EQ(find("TOKEN"), (Found{"filed", "proj"}));
    ASSERT_OK(set(tools, "proj", "TOKEN", ""));
    EXPECT_FALSE(fs::exists(dir / "argv.log")) << "the keyring is never asked";
}

#ifdef __linux__
TEST(SecretServiceDefaults, LinuxUsesTheSecretService) {
    const Tools tools;
    EXPECT_TRUE(tools.security.empty());
    EXPECT_EQ(tools.secret_tool, "/usr/bin/secret-tool");
}
#endif

// The real client, against a keyring daemon of a private session bus: nothing of the user's own keyring is
// touched. The bus lives while the session's shell waits on a fifo; closing it ends the session.
TEST(RealKeyring, StoreLookupClear) {
    const fs::path client = "/usr/bin/secret-tool", session = "/usr/bin/dbus-run-session",
                   daemon = "/usr/bin/gnome-keyring-daemon";
    for (const auto& p : {client, session, daemon}) {
        if (!fs::exists(p)) GTEST_SKIP() << p.string() << " is not installed (scripts/install-deps installs it)";
    }
    testing::TempDir tmp;
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "run");
    ::chmod((tmp / "run").c_str(), 0700);
    fs::create_directories(tmp / "nobus");
    ::chmod((tmp / "nobus").c_str(), 0700);
    EnvSet no_file("TARNWELL_SECRETS_FILE", std::nullopt);

    Tools tools;
    tools.security.clear();
    tools.secret_tool = client;
    // A loaded machine may be slow to start the daemon; the limit is there for a keyring that waits for a user.
    tools.timeout = std::chrono::minutes(2);

    {
        // With no session bus to be found, the client fails at once and the error says why in one line.
        EnvSet bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        EnvSet display("DISPLAY", std::nullopt);
        EnvSet runtime("XDG_RUNTIME_DIR", (tmp / "nobus").string());
        auto refused = set(tools, "tarnwell-test", "TOKEN", "v");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().text().starts_with("keychain: no Secret Service is running: "))
            << refused.error().text();
        EXPECT_EQ(refused.error().text().find('\n'), std::string::npos);
    }

    const auto fifo = tmp / "end";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto address = tmp / "address";
    const std::string script =
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
        "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
        (tmp / "address.tmp").string() + "'\nmv '" + (tmp / "address.tmp").string() + "' '" + address.string() +
        "'\nread line < '" + fifo.string() + "'\n";
    process::Spec spec;
    spec.program = session.string();
    spec.args = {"--", "/bin/sh", "-c", script};
    for (auto& [k, v] : process::current_environment())
        if (k != "HOME" && k != "XDG_RUNTIME_DIR" && k != "DBUS_SESSION_BUS_ADDRESS") spec.env.emplace_back(k, v);
    spec.env.emplace_back("HOME", (tmp / "home").string());
    spec.env.emplace_back("XDG_RUNTIME_DIR", (tmp / "run").string());
    spec.out = process::Output::null;
    spec.err = process::Output::pipe;
    process::RunLimits limits;
    limits.timeout = std::chrono::minutes(5);
    limits.kill_left_behind = true;
    std::optional<Result<process::Completed>> ended;
    std::thread runner([&] {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, process::run(io.get_executor(), spec, limits),
                              [&](std::exception_ptr, Result<process::Completed> r) { ended = std::move(r); });
        io.run();
    });
    // Ends the session whatever happens below. The bus and the keyring daemon outlive the session's leader by
    // a little and come to this process as orphans: they are waited for until no child is left.
    struct End {
        const fs::path& fifo;
        std::thread& runner;
        ~End() {
            std::ofstream(fifo) << "\n";
            runner.join();
            const bool all_gone = testing::wait_until(
                [] { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }, std::chrono::minutes(2));
            EXPECT_TRUE(all_gone) << "the session left a process running";
        }
    } end{fifo, runner};

    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(address); }, std::chrono::minutes(2)))
        << "the session bus did not start";
    EnvSet bus("DBUS_SESSION_BUS_ADDRESS", read_file(address));

    const std::string value = "real value \xe2\x9c\x93";
    ASSERT_OK(set(tools, "tarnwell-test/ci", "TOKEN", value));
    EXPECT_EQ(lookup(tools, "TOKEN", "tarnwell-test", "ci", {}, {}), (Found{value, "tarnwell-test/ci"}));
    EXPECT_EQ(keychain_read(tools, kService, "tarnwell-test/ci/TOKEN"), "b64:" + codec::base64_encode(value));
    ASSERT_OK(set(tools, "tarnwell-test/ci", "TOKEN", ""));
    EXPECT_EQ(lookup(tools, "TOKEN", "tarnwell-test", "ci", {}, {}), std::nullopt);
    EXPECT_OK(set(tools, "tarnwell-test/ci", "TOKEN", "")) << "removing what is gone";
    EXPECT_OK(detail::secret_tool_clear(tools, kService, "tarnwell-test/ci/TOKEN")) << "the real client's answer";

    // An account that begins with "-" is an attribute's value, not an option.
    ASSERT_OK(set(tools, "-hq", "API_KEY", value));
    EXPECT_EQ(keychain_read(tools, kService, "-hq/API_KEY"), "b64:" + codec::base64_encode(value));
    ASSERT_OK(set(tools, "-hq", "API_KEY", ""));
    EXPECT_EQ(keychain_read(tools, kService, "-hq/API_KEY"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::secrets
