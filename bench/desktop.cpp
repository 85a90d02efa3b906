// Desktop program figures, under a virtual X server and a private session bus:
//   start_to_window_ms    launch (fresh data directory, 3 projects) until the web app in the window has used
//                         the admin token it was handed (its first API call after it booted)
//   desktop_idle_rss_mib  the program's own resident memory (not WebKit's helper processes), idle 30 s after start,
//                         and desktop_idle_rss_anon_mib, the part of it that is not pages of mapped files
//   quit_ms               the tray's quit with nothing running, until the process is gone
// Prints name=value lines.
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

int main() {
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
    Child app({TW_DESKTOP_PROGRAM}, env, tmp / "app.log");
    if (!wait_until([&] { return this_mac(data).second; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "desktop: the window never paired:\n%s\n", slurp(tmp / "app.log").c_str());
        return 1;
    }
    std::printf("start_to_window_ms=%.0f\n", ms_since(launched));
    std::fflush(stdout);

    std::this_thread::sleep_until(launched + std::chrono::seconds(30));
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
