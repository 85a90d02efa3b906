#include "artifacts/kept.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/utf8.hpp"

namespace tarnwell::artifacts {

namespace fs = std::filesystem;

namespace {

// A file found below a start folder: its full path and its path below the start.
struct Found {
    fs::path full;
    fs::path below;
};

std::vector<Found> walk(const fs::path& start) {
    std::vector<Found> out;
    std::vector<std::pair<fs::path, fs::path>> stack{{start, fs::path()}};
    while (!stack.empty()) {
        auto [dir, below] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code tec;
            const auto st = it->symlink_status(tec);
            if (tec) continue;
            auto name = it->path().filename();
            if (fs::is_regular_file(st)) {
                out.push_back({it->path(), below / name});
            } else if (fs::is_directory(st)) {
                stack.emplace_back(it->path(), below / name);
            }
        }
    }
    std::ranges::sort(out, [](const Found& a, const Found& b) { return a.below < b.below; });
    return out;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Status copy_bytes(int in, int out, std::uint64_t& copied) {
    // sendfile moves the bytes inside the kernel; a file system that refuses it falls back to read/write.
    for (;;) {
        const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return fail_os(errno);
        break;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail_os(errno);
            }
            done += w;
        }
        copied += static_cast<std::uint64_t>(n);
    }
}

// True when the path holds no component but "." (the empty path included): it names the root itself.
bool names_root(const fs::path& p) {
    return std::ranges::all_of(p, [](const fs::path& c) { return c == "."; });
}

}  // namespace

std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> out;
    for (auto& f : walk(folder))
        out.push_back(std::move(f.full));
    return out;
}

std::vector<std::pair<fs::path, fs::path>> Rule::matches(const fs::path& root) const {
    std::vector<std::pair<fs::path, fs::path>> out;
    const fs::path start = root / base;
    if (!matcher) {
        std::error_code ec;
        if (fs::is_regular_file(start, ec)) {
            out.emplace_back(start, destination / start.filename());
            return out;
        }
        for (auto& f : walk(start))
            out.emplace_back(std::move(f.full), destination / f.below);
        return out;
    }
    for (auto& f : walk(start)) {
        if (matcher->matches((base / f.below).generic_string())) {
            out.emplace_back(std::move(f.full), destination / f.below);
        }
    }
    return out;
}

Result<std::uint64_t> copy(const fs::path& source, const fs::path& destination) {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fail_os(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return fail_os(errno);
    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fail(Error::os(ec));
    }
    // A link in the destination's place is replaced, not written through.
    struct stat dst {};
    if (::lstat(destination.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode)) ::unlink(destination.c_str());
    const mode_t mode = st.st_mode & 0777;
    Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (out.fd < 0) return fail_os(errno);
    std::uint64_t copied = 0;
    if (auto s = copy_bytes(in.fd, out.fd, copied); !s) return std::unexpected(std::move(s.error()));
    if (::fchmod(out.fd, mode) != 0) return fail_os(errno);
    if (::close(std::exchange(out.fd, -1)) != 0) return fail_os(errno);
    return copied;
}

Result<std::vector<Kept>> collect(const fs::path& checkout, const fs::path& artifact_dir,
                                  const std::vector<std::string>& rules) {
    // One record per destination: a later copy to the same place replaced the earlier file on disk.
    std::map<std::string, std::int64_t> kept;
    for (const auto& text : rules) {
        auto rule = Rule::parse(text);
        if (!rule) return std::unexpected(std::move(rule.error()));
        for (const auto& [source, dest] : rule->matches(checkout)) {
            auto n = artifacts::copy(source, artifact_dir / dest);
            if (!n) return fail("saving " + dest.string() + ": " + n.error().text());
            kept.insert_or_assign(utf8::lossy(dest.generic_string()), static_cast<std::int64_t>(*n));
        }
    }
    return std::vector<Kept>(kept.begin(), kept.end());
}

Result<std::size_t> restore(const fs::path& artifact_dir, const fs::path& checkout, std::string_view rule_text,
                            bool clean) {
    auto rule = Rule::parse(rule_text);
    if (!rule) return std::unexpected(std::move(rule.error()));
    if (clean && !names_root(rule->destination)) {
        const fs::path target = checkout / rule->destination;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) {
            fs::remove_all(target, ec);
            if (ec) return fail("emptying " + rule->destination.string() + ": " + Error::os(ec).text());
        }
    }
    std::size_t n = 0;
    for (const auto& [source, dest] : rule->matches(artifact_dir)) {
        if (auto c = artifacts::copy(source, checkout / dest); !c) {
            return fail("restoring " + dest.string() + ": " + c.error().text());
        }
        ++n;
    }
    return n;
}

std::optional<fs::path> resolve(const fs::path& artifact_dir, std::string_view path) {
    auto rel = relative(path, "artifact");
    if (!rel) return std::nullopt;
    fs::path full = artifact_dir / *rel;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

}  // namespace tarnwell::artifacts
