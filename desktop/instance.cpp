/*
 * Decides which launch owns the per-user socket and passes the request to show the window between
 * copies. private_dir() yields the folder, claim() either reaches a listening copy or binds the
 * socket itself, and the owner hands each accepted connection to serve(). The asking side in
 * ask_show() and the answering side in serve() speak one short line each way, so a change to the
 * wording must be made in both.
 */
#include "desktop/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnwell::desktop::instance {

namespace fs = std::filesystem;

namespace {

constexpr int kAnswerWaitMs = 5000;
constexpr int kVerbWaitMs = 1000;

Result<sockaddr_un> address_of(const fs::path& sock) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto& s = sock.native();
    // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes
    // passes and one of 108 is refused.
    if (s.size() >= sizeof a.sun_path) return fail("the socket path is too long: " + s);
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

// Reads up to a newline or the end, waiting at most `wait_ms` in all.
std::string read_line(int fd, int wait_ms) {
    std::string out;
    // The size is tested before a read of up to 64 bytes, so a line without a newline can reach
    // 127 bytes: 63 held, then 64 more.
    while (out.find('\n') == std::string::npos && out.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[64];
        auto n = ::read(fd, buf, sizeof buf);
        // EAGAIN can come from a non-blocking descriptor even after poll reported it ready; the
        // loop goes back to polling.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    return out;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error here; otherwise SIGPIPE would
        // end the process by default.
        auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Connected: the other copy was asked to show. Not connected: the errno of connect.
std::variant<Shown, int> ask_show(const sockaddr_un& a) {
    files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return errno;
    write_all(fd.get(), "show\n");
    // The answer is only a courtesy: the other copy is there whatever it says.
    (void)read_line(fd.get(), kAnswerWaitMs);
    return Shown{};
}

}  // namespace

Result<fs::path> private_dir(std::string_view app_id) {
    fs::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as missing.
    if (runtime && *runtime) {
        dir = fs::path(runtime) / std::string(app_id);
    } else {
        std::error_code ec;
        auto tmp = fs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        // The temp directory is shared between users, so the user id keeps their folders apart.
        dir = tmp / (std::string(app_id) + "-" + std::to_string(::getuid()));
    }
    // A folder that already exists is accepted here and judged by the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::os(errno).context("creating " + dir.string()));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a suitable directory still fails the
    // directory test.
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::os(errno).context("checking " + dir.string()));
    // The mask 077 covers group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0 and
    // passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(dir.string() + " is not a private folder of this user");
    return dir;
}

Result<std::variant<Shown, Owner>> claim(const fs::path& dir) {
    const auto sock = dir / "instance.sock";
    auto addr = address_of(sock);
    if (!addr) return fail(std::move(addr.error()));
    auto first = ask_show(*addr);
    if (std::holds_alternative<Shown>(first)) return Shown{};
    // ECONNREFUSED means a socket file without a listener and ENOENT means no file; both lead on
    // to taking over. Another error ends the claim before anything in the folder is touched.
    if (int err = std::get<int>(first); err != ECONNREFUSED && err != ENOENT)
        return fail(Error::os(err).context("connecting to " + sock.string()));

    // Two copies starting together: the lock lets one of them bind while the other waits and then connects.
    files::Fd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return fail(Error::os(errno).context("opening " + (dir / "instance.lock").string()));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(Error::os(errno).context("locking " + (dir / "instance.lock").string()));
    }
    // Without this second look, the unlink below would remove the socket that another copy bound
    // while this one waited for the lock.
    auto again = ask_show(*addr);
    if (std::holds_alternative<Shown>(again)) return Shown{};
    // Nobody listens: a socket file left here is stale.
    ::unlink(sock.c_str());
    files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail_os(errno);
    // bind() fails when the path already exists, which is why the stale file is unlinked first.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(Error::os(errno).context("binding " + sock.string()));
    ::chmod(sock.c_str(), 0600);
    if (::listen(fd.get(), 8) != 0) return fail(Error::os(errno).context("listening on " + sock.string()));
    return Owner{std::move(fd)};
}

bool serve(int connection, const std::function<void()>& on_show) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, not the peer's message, and they are checked before
    // the read, so another user's connection costs no wait.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return false;
    if (read_line(connection, kVerbWaitMs) != "show") return false;
    // Runs on the calling thread before the answer goes out, so a slow callback keeps the other
    // copy waiting, up to its five seconds.
    on_show();
    write_all(connection, "ok\n");
    return true;
}

}  // namespace tarnwell::desktop::instance
