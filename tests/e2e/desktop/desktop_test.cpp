// The real desktop program under a virtual X server: hosting on a fresh data directory and pairing the window
// with the web app, a second launch, an attached copy, start failures, the exit on SIGTERM, and (under a
// private session bus) the tray's menu and its quit. Every wait is on a condition with a generous deadline.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/desktop/harness.hpp"
#include "support/engine_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::testing {
namespace {

// Fixture for the tests that need no session bus. The static X server outlives the single tests,
// while the data directory, runtime directory, home and login shell live under each test's own
// tmp. A test changes the setup through set_port or data, starts programs with launch, and then
// judges them from outside: the lock file, the log, the token table and the window helper.
class DesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps the directories of two test programs running at the same time
        // apart.
        const auto dir = fs::temp_directory_path() / ("tarnwell-xvfb-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        xvfb_ = new Xvfb(dir);
        display_ = new std::string(xvfb_->display);
    }
    static void TearDownTestSuite() {
        // Destroying the Xvfb object also ends the server, because its Child member kills the
        // whole process group.
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        // The display stays empty when Xvfb printed no number before the deadline. A fatal failure
        // in SetUp makes gtest skip the test body, so nothing is launched without a screen.
        ASSERT_FALSE(display_->empty()) << "Xvfb did not start";
        data = tmp / "data";
        fs::create_directories(data);
        make_private(tmp / "run");
        fs::create_directories(tmp / "home");
        // A login shell that answers at once with the test's own environment.
        auto shell = tmp.write("login-shell", "#!/bin/sh\nexec /usr/bin/env -0\n");
        fs::permissions(shell, fs::perms::owner_all);
        set_port(free_port());
    }

    // The mode is set by a separate chmod because create_directories applies the umask and leaves
    // an existing directory's mode as it is. A runtime directory is expected to be open to its
    // owner alone.
    static void make_private(const fs::path& p) {
        fs::create_directories(p);
        ::chmod(p.c_str(), 0700);
    }
    // Replaces the whole config.yml, so a later call overrides the port from SetUp. An empty dir
    // means the current data directory, which must already exist.
    void set_port(std::uint16_t port, const fs::path& dir = {}) {
        std::ofstream((dir.empty() ? data : dir) / "config.yml") << "port: " << port << "\nmin_free_gb: 0\n";
    }

    // The complete environment of a child: nothing is inherited from the test process except LANG.
    // No session bus address is set, so a test that wants a tray has to add one. Programs that
    // should meet as copies share runtime_dir; a different one with the same data_dir gives the
    // attached case.
    std::map<std::string, std::string> env(const fs::path& runtime_dir, const fs::path& data_dir) const {
        std::map<std::string, std::string> e = {
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"HOME", (tmp / "home").string()},
            {"DISPLAY", *display_},
            {"XDG_RUNTIME_DIR", runtime_dir.string()},
            {"TARNWELL_HOME", data_dir.string()},
            {"SHELL", (tmp / "login-shell").string()},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        };
        if (const char* lang = std::getenv("LANG")) e["LANG"] = lang;
        return e;
    }
    // Entries in extra override those of env(). The wrapper, if given, is a command that runs the
    // program as its last argument; its first word must be a path, since Child spawns without a
    // PATH search. Output is appended to name.log, so each launch in a test needs its own name.
    // Dropping the returned pointer kills a program that is still running.
    std::unique_ptr<Child> launch(const std::string& name, std::map<std::string, std::string> extra = {},
                                  std::vector<std::string> wrapper = {}) {
        auto e = env(tmp / "run", data);
        for (auto& [k, v] : extra)
            e[k] = v;
        wrapper.push_back(TW_DESKTOP_PROGRAM);
        return std::make_unique<Child>(wrapper, e, tmp / (name + ".log"));
    }
    std::string log(const std::string& name) const { return slurp(tmp / (name + ".log")); }

    // Made for polling: a missing or empty file and one caught half written (the parse throws) all
    // give nullopt. Dereference the result only once a wait has shown that the engine is hosted.
    std::optional<nlohmann::json> lock() const {
        try {
            auto text = slurp(data / "engine.json");
            if (text.empty()) return std::nullopt;
            return nlohmann::json::parse(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void screenshot(const std::string& name) const {
        const fs::path dir = TW_SCREENSHOTS;
        fs::create_directories(dir);
        // The picture is only an aid for people, so a machine without ImageMagick's import skips
        // it and no test depends on it.
        if (fs::exists("/usr/bin/import"))
            run_out({"/usr/bin/import", "-display", *display_, "-window", "root", (dir / (name + ".png")).string()},
                    {{"PATH", "/usr/bin:/bin"}}, tmp.path());
    }

    // "viewable": how many windows titled Tarnwell are shown; "close": asks them to close.
    std::string windows(const std::string& verb) const {
        // The count comes back with its newline, hence comparisons with "1\n". Standard error
        // lands in the same text, so a complaint from the helper also makes a comparison fail.
        return run_out({TW_WINDOWS_HELPER, verb}, {{"DISPLAY", *display_}}, tmp.path());
    }

    TempDir tmp;
    fs::path data;
    static inline Xvfb* xvfb_ = nullptr;
    static inline std::string* display_ = nullptr;
};

TEST_F(DesktopTest, AFreshDataDirectoryIsHostedPairedAndCleanedUpOnSigterm) {
    auto app = launch("app");
    ASSERT_TRUE(wait_until([&] { return lock().has_value(); }, kLong)) << log("app");
    struct stat st {};
    ASSERT_EQ(::stat((data / "engine.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Only the owner may read the
    // file, since it holds the admin token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto j = *lock();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // nlohmann's default object iterates in key order, so the expected list is alphabetical
    // whatever order the file was written in.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "token"})) << "exactly these three";
    // The engine runs inside the launched process itself, not in a child of it.
    EXPECT_EQ(j["pid"].get<pid_t>(), app->pid());
    // The shell page asked for the connection and the web app was handed the admin token.
    EXPECT_TRUE(wait_until([&] { return this_mac(data).second; }, kLong)) << log("app");
    EXPECT_EQ(this_mac(data).first, 1);
    screenshot("paired");
    EXPECT_EQ(windows("viewable"), "1\n");
    EXPECT_EQ(windows("close"), "1\n");
    EXPECT_TRUE(wait_until([&] { return windows("viewable") == "0\n"; }, kLong)) << "closing only hides it";
    EXPECT_FALSE(app->ended());
    EXPECT_TRUE(lock().has_value());
    app->signal(SIGTERM);
    ASSERT_TRUE(app->wait_end());
    // code() answers -1 until the child has been reaped, so wait_end comes first. Zero shows that
    // SIGTERM was handled: a process killed by it would give 128 + 15 = 143.
    EXPECT_EQ(app->code(), 0) << log("app");
    EXPECT_FALSE(fs::exists(data / "engine.json"));
}

TEST_F(DesktopTest, ASecondLaunchExitsAtOnceAndLeavesOneEngine) {
    auto first = launch("first");
    ASSERT_TRUE(wait_until([&] { return this_mac(data).second; }, kLong)) << log("first");
    const auto before = *lock();
    auto second = launch("second");
    ASSERT_TRUE(second->wait_end());
    EXPECT_EQ(second->code(), 0) << log("second");
    // Compares pid, port and token together, so a second engine that rewrote the file would show
    // up here.
    EXPECT_EQ(*lock(), before);
    EXPECT_EQ(this_mac(data).first, 1);
    EXPECT_FALSE(first->ended());
    first->signal(SIGTERM);
    ASSERT_TRUE(first->wait_end());
    EXPECT_EQ(first->code(), 0);
}

TEST_F(DesktopTest, ACopyWithItsOwnRuntimeDirectoryAttachesAndLeavesTheHostAlone) {
    auto host = launch("host");
    ASSERT_TRUE(wait_until([&] { return this_mac(data).second; }, kLong)) << log("host");
    const auto before = *lock();
    make_private(tmp / "run2");
    // Same data directory but another runtime directory: that difference makes this copy attach,
    // where the second launch in the test above exits.
    auto copy = launch("copy", {{"XDG_RUNTIME_DIR", (tmp / "run2").string()}});
    ASSERT_TRUE(
        wait_until([&] { return log("copy").find("tarnwell: attached to the engine at") != std::string::npos; }, kLong))
        << log("copy");
    EXPECT_NE(log("copy").find("http://127.0.0.1:" + std::to_string(before["port"].get<int>())), std::string::npos);
    copy->signal(SIGTERM);
    ASSERT_TRUE(copy->wait_end());
    EXPECT_EQ(copy->code(), 0);
    EXPECT_EQ(*lock(), before) << "the attached copy's end leaves the lock file alone";
    EXPECT_EQ(this_mac(data).first, 1);
    EXPECT_FALSE(host->ended());
    host->signal(SIGTERM);
    ASSERT_TRUE(host->wait_end());
}

TEST_F(DesktopTest, StartFailuresAreShownWithTheirMessages) {
    {
        SCOPED_TRACE("a taken port");
        // Must be listening before the launch, so that the engine's own attempt to listen on the
        // port fails.
        Taken taken;
        set_port(taken.port);
        auto app = launch("taken");
        const std::string want = "tarnwell: the engine did not start: is something else using port " +
                                 std::to_string(taken.port) + "? (set another in " + data.string() +
                                 "/config.yml): cannot listen on 127.0.0.1:" + std::to_string(taken.port);
        EXPECT_TRUE(wait_until([&] { return log("taken").find(want) != std::string::npos; }, kLong)) << log("taken");
        EXPECT_FALSE(fs::exists(data / "engine.json"));
        // The key press below goes to a window, so the error window has to be on screen first.
        ASSERT_TRUE(wait_until([&] { return windows("viewable") == "1\n"; }, kLong));
        // With the port free, "Try again" runs the whole start again and the window moves on to the web app.
        taken.release();
        // The page may still be painting the error when the key comes; a key before the button shows does
        // nothing, so the key is typed again until the engine is hosted.
        const auto until = std::chrono::steady_clock::now() + kLong;
        bool paired = false;
        while (!paired && std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(windows("press"), "1\n");
            // A used admin token means that the engine is up and the web app has reached it, which
            // is more than the lock file alone would prove. Each round waits two seconds before
            // the key is sent again, within the 60 seconds of kLong.
            paired = wait_until([&] { return this_mac(data).second; }, std::chrono::seconds(2));
        }
        EXPECT_TRUE(paired) << log("taken");
        EXPECT_EQ((*lock())["port"].get<int>(), taken.port);
        app->signal(SIGTERM);
        ASSERT_TRUE(app->wait_end());
        EXPECT_EQ(app->code(), 0);
    }
    {
        SCOPED_TRACE("a blank in the data directory's path");
        // launch, set_port and lock all read this member, so from here on they follow the new
        // directory, which needs its own config.yml.
        data = tmp / "my data";
        fs::create_directories(data);
        set_port(free_port());
        auto app = launch("blank");
        const std::string want = "tarnwell: the engine did not start: " + data.string() +
                                 " has a space in it, which breaks build tools: use a folder without one";
        EXPECT_TRUE(wait_until([&] { return log("blank").find(want) != std::string::npos; }, kLong)) << log("blank");
        app->signal(SIGTERM);
        ASSERT_TRUE(app->wait_end());
    }
}

// Adds a private session bus, which each test creates itself before launching anything that should
// see it.
class TrayTest : public DesktopTest {
protected:
    std::map<std::string, std::string> bus_env() const {
        auto e = env(tmp / "run", data);
        e["DBUS_SESSION_BUS_ADDRESS"] = bus->address;
        return e;
    }
    // Calls the engine's HTTP API on the port from the lock file, so an engine must be hosted
    // already. With -sS curl stays quiet except for errors, and these end up in the returned text,
    // where a failed assertion prints them.
    std::string api(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") const {
        std::vector<std::string> args = {"/usr/bin/curl", "-sS", "-X", method, "-H", "Authorization: Bearer " + token};
        if (!body.empty()) {
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
        }
        args.push_back("http://127.0.0.1:" + std::to_string((*lock())["port"].get<int>()) + path);
        return run_out(args, {{"PATH", "/usr/bin:/bin"}}, tmp.path());
    }

    // Being a member of the derived class, it is destroyed before tmp, where its files are, and
    // after the programs that a test body holds as locals.
    std::unique_ptr<Bus> bus;
};

TEST_F(TrayTest, AnAttachedCopyWithTheOnlyIconQuitsItsWindowAndStopsNothing) {
    bus = std::make_unique<Bus>(tmp.path());
    ASSERT_FALSE(bus->address.empty());
    // The host has no session bus, so no tray icon: the attached copy shows the only one.
    auto host = launch("host");
    ASSERT_TRUE(wait_until([&] { return this_mac(data).second; }, kLong)) << log("host");
    const auto before = *lock();
    make_private(tmp / "run2");
    auto copy =
        launch("copy", {{"DBUS_SESSION_BUS_ADDRESS", bus->address}, {"XDG_RUNTIME_DIR", (tmp / "run2").string()}});
    std::string owner;
    // The lambda keeps the name it found in owner, so the wait ends with it filled in. Matching on
    // the copy's pid rules out a menu served by another process.
    ASSERT_TRUE(wait_until([&] { return !(owner = menu_owner(bus->address, tmp.path(), copy->pid())).empty(); }, kLong))
        << log("copy");
    EXPECT_NE(log("copy").find("attached to the engine"), std::string::npos) << log("copy");
    const auto layout = menu_layout(bus->address, tmp.path(), owner);
    const int quit_id = menu_item(layout, "Quit this window");
    // A missing label gives -1 and the menu's root has id 0, so a real item is above zero.
    EXPECT_GT(quit_id, 0) << layout;
    EXPECT_EQ(layout.find("stops builds"), std::string::npos) << layout;

    menu_click(bus->address, tmp.path(), owner, quit_id);
    ASSERT_TRUE(copy->wait_end());
    EXPECT_EQ(copy->code(), 0) << log("copy");
    EXPECT_EQ(*lock(), before) << "the engine goes on";
    EXPECT_FALSE(host->ended());
    host->signal(SIGTERM);
    ASSERT_TRUE(host->wait_end());
    EXPECT_EQ(host->code(), 0);
}

TEST_F(TrayTest, TheMenuNotificationsAndTheQuitThatStopsBuilds) {
    bus = std::make_unique<Bus>(tmp.path());
    ASSERT_FALSE(bus->address.empty());
    const auto notes = tmp / "notes.log";
    Child server({TW_FAKE_NOTIFICATIONS, notes.string()}, bus_env(), tmp / "server.out");
    // Waits until the notification server reports ready, so that it is running before the program
    // that will send to it starts.
    ASSERT_TRUE(wait_until([&] { return slurp(tmp / "server.out").find("ready") != std::string::npos; }, kLong));

    GitRepo repo(tmp / "git");
    // The subject carries markup characters on purpose: the notification checked below must show
    // them as &lt;b&gt; and &amp;.
    repo.commit({{"README.md", "demo\n"}}, "Fix <b> & more");
    repo.push("main");
    const auto pid_file = tmp / "step.pid";
    fs::create_directories(data / "projects");
    // Two jobs for two purposes: quick succeeds at once and causes the notification, while slow
    // ignores SIGTERM, writes its shell's pid to a file and loops until it is killed.
    std::ofstream(data / "projects" / "demo.yaml")
        << project_yaml("demo", repo.origin_url(),
                        "    - id: quick\n      steps: [\"true\"]\n"
                        "    - id: slow\n      steps:\n        - \"trap '' TERM; echo $$ > " +
                            pid_file.string() + "; while :; do sleep 1; done\"\n");

    auto app = launch("app", {{"DBUS_SESSION_BUS_ADDRESS", bus->address}});
    ASSERT_TRUE(wait_until([&] { return this_mac(data).second; }, kLong)) << log("app");
    const auto token = (*lock())["token"].get<std::string>();

    std::string owner;
    ASSERT_TRUE(wait_until([&] { return !(owner = menu_owner(bus->address, tmp.path(), app->pid())).empty(); }, kLong))
        << log("app");
    const auto layout = menu_layout(bus->address, tmp.path(), owner);
    const int open_id = menu_item(layout, "Open Tarnwell");
    const int quit_id = menu_item(layout, "Quit Tarnwell (stops builds)");
    EXPECT_GT(open_id, 0) << layout;
    EXPECT_GT(quit_id, open_id) << layout;
    EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;
    // Text positions in the layout stand for the order on screen: open, separator, quit.
    EXPECT_LT(layout.find("Open Tarnwell"), layout.find("'separator'"));
    EXPECT_LT(layout.find("'separator'"), layout.find("Quit Tarnwell"));

    // Hidden by its close button, the window comes back from the tray's open.
    ASSERT_TRUE(wait_until([&] { return windows("viewable") == "1\n"; }, kLong));
    windows("close");
    ASSERT_TRUE(wait_until([&] { return windows("viewable") == "0\n"; }, kLong));
    menu_click(bus->address, tmp.path(), owner, open_id);
    ASSERT_TRUE(wait_until([&] { return windows("viewable") == "1\n"; }, kLong));
    screenshot("reopened");
    // Reopening the window must not create a second admin token.
    EXPECT_EQ(this_mac(data).first, 1);

    // An attached copy on the same bus shows no notification of its own.
    make_private(tmp / "run2");
    auto copy =
        launch("copy", {{"DBUS_SESSION_BUS_ADDRESS", bus->address}, {"XDG_RUNTIME_DIR", (tmp / "run2").string()}});
    ASSERT_TRUE(wait_until([&] { return log("copy").find("attached to the engine") != std::string::npos; }, kLong))
        << log("copy");
    // The host's icon is there: the copy shows no second one.
    ASSERT_TRUE(
        wait_until([&] { return log("copy").find("another copy shows the tray icon") != std::string::npos; }, kLong))
        << log("copy");
    // A single look is enough only because the log line awaited above shows that the copy has
    // already decided against an icon.
    EXPECT_EQ(menu_owner(bus->address, tmp.path(), copy->pid()), "");

    // Started while the copy is attached, so the copy has its chance to notify too. Naming only
    // quick keeps the endless job out of this run.
    auto started = api("POST", "/api/runs", token, R"({"project":"demo","pipeline":"ci","jobs":["quick"]})");
    ASSERT_NE(started.find("\"number\":1"), std::string::npos) << started;
    ASSERT_TRUE(wait_until([&] { return !slurp(notes).empty(); }, kLong)) << log("app");
    // Compares the whole file, so a second notification already recorded would fail it as well as
    // a wrong text.
    EXPECT_EQ(slurp(notes), "Tarnwell\tDemo \u00b7 ci passed\t#1 main \u00b7 Fix &lt;b&gt; &amp; more\n")
        << "one notification, from the host only; the body escaped for a server that reads markup";
    copy->signal(SIGTERM);
    ASSERT_TRUE(copy->wait_end());

    started = api("POST", "/api/runs", token, R"({"project":"demo","pipeline":"ci","jobs":["slow"]})");
    // A missing or still empty pid file reads as 0, so polling goes on until the step has written
    // its number. On a timeout p stays 0 and the assertion below stops the test before that value
    // could reach kill.
    const pid_t step = [&] {
        pid_t p = 0;
        wait_until([&] { return (p = std::atoi(slurp(pid_file).c_str())) > 0; }, kLong);
        return p;
    }();
    ASSERT_GT(step, 0) << log("app");
    const auto clicked = std::chrono::steady_clock::now();
    menu_click(bus->address, tmp.path(), owner, quit_id);
    // Twice the usual limit, because quitting has to sit out the grace given to a step that
    // ignores SIGTERM.
    ASSERT_TRUE(app->wait_end(std::chrono::seconds(120))) << log("app");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
    // The time is printed for information and not checked; only the limit above bounds it.
    std::printf("quit with a step that ignores SIGTERM took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(app->code(), 0) << log("app");
    EXPECT_FALSE(fs::exists(data / "engine.json"));
    // Signal 0 delivers nothing and only asks whether the process exists. A killed process that is
    // not yet reaped still counts as existing, so the check is repeated.
    EXPECT_TRUE(wait_until([&] { return ::kill(step, 0) != 0; }, kLong)) << "the step was killed after the grace";
}

}  // namespace
}  // namespace tarnwell::testing
