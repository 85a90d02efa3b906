// The desktop program's test harness, shared by its end-to-end tests and its benchmark: children with their
// output in files, a virtual X server, a private session bus, the tray menu over D-Bus, and the store's
// admin tokens read directly.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/machine.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {

namespace fs = std::filesystem;

constexpr auto kLong = std::chrono::seconds(60);

// A child with its standard output and error in files; killed when it goes out of scope.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& out,
          const fs::path& err = {}) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envs;
        for (const auto& [k, v] : env)
            envs.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const auto& e = err.empty() ? out : err;
        posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // Whether it has ended (reaped here).
    bool ended() {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
    }
    bool wait_end(std::chrono::milliseconds limit = kLong) {
        return wait_until([&] { return ended(); }, limit);
    }
    // The exit code, or 128 + the signal.
    int code() const {
        if (!status_) return -1;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command to its end and answers its standard output (standard error into the same file).
inline std::string run_out(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                           const fs::path& tmp) {
    static int n = 0;
    const auto out = tmp / ("cmd-" + std::to_string(++n) + ".out");
    Child c(std::move(argv), env, out);
    c.wait_end();
    return slurp(out);
}

inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A listener on a loopback port, holding it until closed.
struct Taken {
    int fd = -1;
    std::uint16_t port = 0;
    Taken() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Taken() { release(); }
};

// The admin tokens named after this machine: (count, whether any was used).
inline std::pair<int, bool> this_mac(const fs::path& data) {
    sqlite3* db = nullptr;
    std::pair<int, bool> out{0, false};
    if (sqlite3_open_v2((data / "tarnwell.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT last_used_at FROM tokens WHERE name = ?1 AND scope = 'admin'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, kThisMachine.data(), static_cast<int>(kThisMachine.size()), SQLITE_STATIC) ==
            SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            ++out.first;
            if (sqlite3_column_type(st, 0) != SQLITE_NULL) out.second = true;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A private session bus for one test.
class Bus {
public:
    explicit Bus(const fs::path& dir)
        : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                  {{"PATH", "/usr/bin:/bin"}}, dir / "bus-address", dir / "bus.log"),
          dir_(dir) {
        wait_until([&] { return slurp(dir_ / "bus-address").find('\n') != std::string::npos; }, kLong);
        auto text = slurp(dir_ / "bus-address");
        address = text.substr(0, text.find('\n'));
    }
    std::string address;

private:
    Child daemon_;
    fs::path dir_;
};

// A virtual X server on a free display.
class Xvfb {
public:
    explicit Xvfb(const fs::path& dir)
        : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
                  {{"PATH", "/usr/bin:/bin"}}, dir / "display", dir / "xvfb.log") {
        // -displayfd prints the display's number once the server accepts clients.
        wait_until([&] { return slurp(dir / "display").find('\n') != std::string::npos; }, kLong);
        auto text = slurp(dir / "display");
        if (!text.empty()) display = ":" + text.substr(0, text.find('\n'));
    }
    std::string display;

private:
    Child server_;
};

// gdbus on the bus at `address`.
inline std::string gdbus(const std::string& address, const fs::path& tmp, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--session"});
    return run_out(args, {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", address}}, tmp);
}

inline std::string menu_layout(const std::string& address, const fs::path& tmp, const std::string& name) {
    return gdbus(address, tmp,
                 {"--dest", name, "--object-path", "/org/ayatana/NotificationItem/tarnwell/Menu", "--method",
                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
}

// The unique bus name of the process's connection that serves its tray menu; empty when there is none yet.
inline std::string menu_owner(const std::string& address, const fs::path& tmp, pid_t pid) {
    auto names = gdbus(address, tmp,
                       {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.ListNames"});
    for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
        auto end = names.find('\'', at + 1);
        auto name = names.substr(at + 1, end - at - 1);
        auto owner = gdbus(address, tmp,
                           {"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
        if (owner.find("(uint32 " + std::to_string(pid) + ",)") == std::string::npos) continue;
        if (menu_layout(address, tmp, name).find("Open Tarnwell") != std::string::npos) return name;
    }
    return "";
}

// The menu item id whose label is `label`, from the layout's text; -1 when absent.
inline int menu_item(const std::string& layout, const std::string& label) {
    auto at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return -1;
    auto open = layout.rfind("<(", at);
    return std::atoi(layout.c_str() + open + 2);
}

inline void menu_click(const std::string& address, const fs::path& tmp, const std::string& owner, int id) {
    gdbus(address, tmp,
          {"--dest", owner, "--object-path", "/org/ayatana/NotificationItem/tarnwell/Menu", "--method",
           "com.canonical.dbusmenu.Event", "--", std::to_string(id), "clicked", "<0>", "0"});
}

// A memory field of /proc/<pid>/status ("VmRSS:", "RssAnon:") in MiB; 0 when it cannot be read.
inline double status_mib(pid_t pid, const std::string& field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
    }
    return 0;
}

// A field of /proc/<pid>/smaps_rollup ("Pss:", "Pss_Anon:", "Anonymous:") in MiB; 0 when it cannot be read.
// Pss shares each page among the processes that map it, so the figures of several processes add up.
inline double rollup_mib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
    }
    return 0;
}

// The processes below `pid` (children, theirs, and so on) whose program file is named `program` (the last
// part of their first argument: /proc/<pid>/comm cuts names at 15 bytes).
inline std::vector<pid_t> descendants(pid_t pid, const std::string& program) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    for (const auto& e : fs::directory_iterator("/proc", std::filesystem::directory_options::skip_permission_denied)) {
        const auto id = std::atoi(e.path().filename().c_str());
        if (id <= 0) continue;
        // "pid (comm) state ppid …": comm may hold blanks and parentheses, so read after the last ')'.
        const auto stat = slurp(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[id] = ppid;
        const auto args = slurp(e.path() / "cmdline");
        name[id] = fs::path(args.substr(0, args.find('\0'))).filename().string();
    }
    std::vector<pid_t> out;
    for (const auto& [id, n] : name) {
        if (n != program) continue;
        for (pid_t up = parent[id]; up > 1; up = parent[up]) {
            if (up == pid) {
                out.push_back(id);
                break;
            }
        }
    }
    return out;
}

}  // namespace tarnwell::testing
