// Desktop program figures, under a virtual X server and a private session bus:
//   start_to_shown_ms     launch (fresh data directory, 3 projects) until the window is on the screen (mapped and
//                         viewable), which it is before the engine has opened
//   start_to_window_ms    launch until the web app in the window has used the admin token it was handed (its
//                         first API call after it booted)
//   idle 30 s after start, from /proc/<pid>/smaps_rollup (Pss shares each page among the processes mapping it):
//   desktop_idle_pss_mib  the program's process and its web processes together
//   desktop_ui_pss_mib, desktop_ui_anon_mib    the program's process (the window and the hosted engine), and
//                         the part of it that is not pages of mapped files
//   desktop_web_pss_mib, desktop_web_anon_mib  the same for its web processes (desktop_web_processes of them)
//   desktop_network_pss_mib  WebKit's network process, not in the sum above
//   desktop_idle_rss_mib  the program's own resident memory, and desktop_idle_rss_anon_mib its anonymous part
//   quit_ms               the tray's quit with nothing running, until the process is gone
// Prints name=value lines. `desktop [program]` measures another build of the desktop program.
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "e2e/desktop/harness.hpp"
#include "support/engine_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

using namespace tarnwell::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifndef TW_DESKTOP_PROGRAM
    std::puts("# the desktop program is not part of this build");
    return 0;
#else
    TempDir tmp;
    Xvfb x(tmp.path());
    Bus bus(tmp.path());
    if (x.display.empty() || bus.address.empty()) {
        std::fprintf(stderr, "desktop: no Xvfb or no session bus\n");
        return 1;
    }
    const auto data = tmp / "data";
    fs::create_directories(data / "projects");
    fs::create_directories(tmp / "run");
    ::chmod((tmp / "run").c_str(), 0700);
    fs::create_directories(tmp / "home");
    GitRepo repo(tmp / "git");
    repo.commit({{"README.md", "demo\n"}}, "first commit");
    repo.push("main");
    for (const char* id : {"alpha", "beta", "gamma"}) {
        std::ofstream(data / "projects" / (std::string(id) + ".yaml"))
            << project_yaml(id, repo.origin_url(), "    - id: build\n      steps: [\"true\"]\n");
    }
    std::ofstream(data / "config.yml") << "port: " << free_port() << "\nmin_free_gb: 0\n";
    auto shell = tmp.write("login-shell", "#!/bin/sh\nexec /usr/bin/env -0\n");
    fs::permissions(shell, fs::perms::owner_all);
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (tmp / "home").string()},
        {"DISPLAY", x.display},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address},
        {"XDG_RUNTIME_DIR", (tmp / "run").string()},
        {"TARNWELL_HOME", data.string()},
        {"SHELL", shell.string()},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
    };

    const auto launched = Clock::now();
    const std::string program = argc > 1 ? argv[1] : TW_DESKTOP_PROGRAM;
    Child app({program}, env, tmp / "app.log");
    // Asked at a gentle pace: each look is a process of its own, which the start would otherwise compete with.
    bool shown = false;
    while (!shown && Clock::now() - launched < std::chrono::seconds(120) && !app.ended()) {
        shown = run_out({TW_WINDOWS_HELPER, "viewable"}, {{"DISPLAY", x.display}}, tmp.path()) == "1\n";
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!shown) {
        std::fprintf(stderr, "desktop: the window never showed:\n%s\n", slurp(tmp / "app.log").c_str());
        return 1;
    }
    std::printf("start_to_shown_ms=%.0f\n", ms_since(launched));
    std::fflush(stdout);
    if (!wait_until([&] { return this_mac(data).second; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "desktop: the window never paired:\n%s\n", slurp(tmp / "app.log").c_str());
        return 1;
    }
    std::printf("start_to_window_ms=%.0f\n", ms_since(launched));
    std::fflush(stdout);

    std::this_thread::sleep_until(launched + std::chrono::seconds(30));
    struct Figures {
        double pss = 0, anon = 0;
        int processes = 0;
    };
    const auto measure = [](const std::vector<pid_t>& pids) {
        Figures f;
        for (pid_t p : pids) {
            f.pss += rollup_mib(p, "Pss:");
            f.anon += rollup_mib(p, "Pss_Anon:");
            ++f.processes;
        }
        return f;
    };
    const auto ui = measure({app.pid()});
    const auto web = measure(descendants(app.pid(), "WebKitWebProcess"));
    const auto network = measure(descendants(app.pid(), "WebKitNetworkProcess"));
    std::printf("desktop_idle_pss_mib=%.1f\n", ui.pss + web.pss);
    std::printf("desktop_ui_pss_mib=%.1f\n", ui.pss);
    std::printf("desktop_ui_anon_mib=%.1f\n", ui.anon);
    std::printf("desktop_web_pss_mib=%.1f\n", web.pss);
    std::printf("desktop_web_anon_mib=%.1f\n", web.anon);
    std::printf("desktop_web_processes=%d\n", web.processes);
    std::printf("desktop_network_pss_mib=%.1f\n", network.pss);
    std::printf("desktop_idle_rss_mib=%.1f\n", status_mib(app.pid()));
    // Of which not backed by files (the shared libraries' pages are the rest).
    std::printf("desktop_idle_rss_anon_mib=%.1f\n", status_mib(app.pid(), "RssAnon:"));
    std::fflush(stdout);

    std::string owner;
    wait_until([&] { return !(owner = menu_owner(bus.address, tmp.path(), app.pid())).empty(); }, kLong);
    const int quit = menu_item(menu_layout(bus.address, tmp.path(), owner), "Quit Tarnwell (stops builds)");
    if (quit < 0) {
        std::fprintf(stderr, "desktop: no tray menu on the bus\n");
        return 1;
    }
    // Measured from just before the gdbus call that clicks, so the figure includes that call (a few ms).
    const auto clicked = Clock::now();
    menu_click(bus.address, tmp.path(), owner, quit);
    app.wait_end();
    std::printf("quit_ms=%.0f\n", ms_since(clicked));
    return 0;
#endif
}
