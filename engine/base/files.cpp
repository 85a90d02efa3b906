#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace tarnwell::files {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool skipped(const fs::path& part) {
    return part.empty() || part == ".";
}

// Another process may change an entry between our look and our step; after this many turns it is left to fail.
constexpr int kTurns = 8;

// One step of a way: the folder `name` in `at`, made real when `make` is set.
Result<Fd> step(int at, const fs::path& name, bool make, Others others) {
    for (int turn = 0;; ++turn) {
        Fd next{::openat(at, name.c_str(), kFolderFlags)};
        if (next) return next;
        // A link is ENOTDIR on Linux, ELOOP elsewhere; the answer is ENOTDIR for both.
        const int err = errno == ELOOP ? ENOTDIR : errno;
        if (!make || turn == kTurns) return fail_os(err);
        if (err == ENOENT) {
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail_os(errno);
            continue;
        }
        if (err != ENOTDIR) return fail_os(err);
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail_os(errno);
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISLNK(st.st_mode) && others == Others::refuse) return fail_os(ENOTDIR);
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return fail_os(errno);
    }
}

Result<Fd> walk(int at, const fs::path& below, bool make, Others others) {
    if (!stays_inside(below)) return fail_os(EINVAL);
    Fd here{::fcntl(at, F_DUPFD_CLOEXEC, 0)};
    if (!here) return fail_os(errno);
    for (const auto& part : below) {
        if (skipped(part)) continue;
        auto next = step(here.get(), part, make, others);
        if (!next) return std::unexpected(std::move(next.error()));
        here = std::move(*next);
    }
    return here;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Status Fd::close() {
    if (fd_ < 0) return {};
    if (::close(std::exchange(fd_, -1)) != 0) return fail_os(errno);
    return {};
}

Result<std::uint64_t> Fd::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail_os(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<Fd> open(const fs::path& file, int flags, mode_t mode) {
    Fd fd{::open(file.c_str(), flags | O_CLOEXEC, mode)};
    if (!fd) return fail_os(errno);
    return fd;
}

Result<Fd> create_new(const fs::path& file, mode_t mode) {
    Fd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777)};
    if (!fd) return fail_os(errno);
    // The umask may have taken bits away.
    if (::fchmod(fd.get(), mode & 07777) != 0) return fail_os(errno);
    return fd;
}

Result<std::string> read_all(const fs::path& file) {
    auto fd = open(file, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return read_to_end(fd->get());
}

Result<std::string> read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) return fail_os(ENOSPC);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

Status replace_with(const fs::path& file, std::string_view data, std::optional<mode_t> mode, bool sync) {
    fs::path target = file;
    if (std::error_code ec; fs::is_symlink(file, ec)) {
        if (auto real = fs::canonical(file, ec); !ec) target = std::move(real);
    }
    fs::path temp = target;
    temp.replace_extension("tmp");
    if (temp == target) temp += ".tmp";

    std::optional<mode_t> bits = mode;
    if (struct stat old{}; !bits && ::stat(target.c_str(), &old) == 0) bits = old.st_mode & 07777;

    // A leftover would keep its old mode, and a link placed there would carry the write elsewhere.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits.value_or(0666) & 0777)};
    if (!out) return fail_os(errno);
    auto written = [&]() -> Status {
        // The umask may have taken bits away.
        if (bits && ::fchmod(out.get(), *bits) != 0) return fail_os(errno);
        if (auto w = write_all(out.get(), data); !w) return w;
        if (sync && ::fsync(out.get()) != 0) return fail_os(errno);
        if (auto closed = out.close(); !closed) return closed;
        if (::rename(temp.c_str(), target.c_str()) != 0) return fail_os(errno);
        return {};
    }();
    if (!written) {
        out = Fd{};
        ::unlink(temp.c_str());
        return written;
    }
    if (!sync) return {};
    // The rename itself reaches the disk with the folder.
    const fs::path dir = target.parent_path();
    if (Fd folder{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) ::fsync(folder.get());
    return {};
}

}  // namespace

Status replace(const fs::path& file, std::string_view data, std::optional<mode_t> mode) {
    return replace_with(file, data, mode, true);
}

Status replace_unsynced(const fs::path& file, std::string_view data, std::optional<mode_t> mode) {
    return replace_with(file, data, mode, false);
}

bool stays_inside(const fs::path& below) {
    if (below.has_root_path()) return false;
    return std::ranges::none_of(below, [](const fs::path& part) { return part == ".."; });
}

bool names_itself(const fs::path& below) {
    return std::ranges::all_of(below, skipped);
}

Result<Fd> open_folder(const fs::path& root) {
    Fd fd{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) return fail_os(errno);
    return fd;
}

Result<Fd> make_folder(int at, const fs::path& below, Others others) {
    return walk(at, below, true, others);
}

Result<Fd> open_folder_at(int at, const fs::path& below) {
    return walk(at, below, false, Others::refuse);
}

Status remove(int at, const fs::path& name) {
    // Unlinking first removes a link or a file as it is, without looking at what it points to; only a folder
    // refuses (EISDIR on Linux, EPERM elsewhere) and is emptied through a descriptor of its own.
    if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int refused = errno;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return fail_os(refused);
    const int fd = ::openat(at, name.c_str(), kFolderFlags);
    if (fd < 0) return errno == ENOENT ? Status{} : fail_os(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    // The names are read to the end before any is removed: readdir need not cope with a folder that changes.
    std::vector<std::string> names;
    Status out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) out = fail_os(errno);
            break;
        }
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
        if (!out) break;
        out = remove(::dirfd(dir), n);
    }
    ::closedir(dir);
    if (!out) return out;
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_os(errno);
    return {};
}

Status make_private_folders(const fs::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : fail_os(ENOTDIR);
    if (errno != ENOENT) return fail_os(errno);
    if (dir.has_relative_path() && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto up = make_private_folders(dir.parent_path()); !up) return up;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST ? Status{} : fail_os(errno);
    // The umask may have taken the owner's own bits.
    if (::chmod(dir.c_str(), 0700) != 0) return fail_os(errno);
    return {};
}

Status make_private(const fs::path& path) {
    Status first;
    auto tighten = [&first](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT && first) first = fail_os(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) return false;
        if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), st.st_mode & 07700) != 0 && first) first = fail_os(errno);
        return S_ISDIR(st.st_mode);
    };
    if (!tighten(path)) return first;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec))
        tighten(it->path());
    if (ec && first) first = fail(Error::os(ec));
    return first;
}

Result<Fd> lock_exclusive(const fs::path& file) {
    Fd fd{::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!fd) return fail_os(errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return fail_os(errno);
    }
    return fd;
}

}  // namespace tarnwell::files
