#include "artifacts/kept.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/files.hpp"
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
        if (auto s = files::write_all(out, {buf.data(), static_cast<std::size_t>(n)}); !s) return s;
        copied += static_cast<std::uint64_t>(n);
    }
}

// What a rule's start is below its root. It is reached without following a link, so a link committed on the
// way ("dist -> /Users/me/.ssh") keeps nothing from outside the checkout.
enum class Start { none, file, folder };

Start start_of(const fs::path& root, const fs::path& base) {
    auto top = files::open_folder(root);
    if (!top) return Start::none;
    const fs::path name = base.filename();
    if (files::names_itself(name)) return files::open_folder_at(top->get(), base) ? Start::folder : Start::none;
    auto parent = files::open_folder_at(top->get(), base.parent_path());
    if (!parent) return Start::none;
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Start::none;
    if (S_ISREG(st.st_mode)) return Start::file;
    return S_ISDIR(st.st_mode) ? Start::folder : Start::none;
}

// The path without its "." and empty components.
fs::path plain(const fs::path& p) {
    fs::path out;
    for (const auto& part : p)
        if (!files::names_itself(part)) out /= part;
    return out;
}

Result<files::Fd> open_source(const fs::path& source, struct stat& st) {
    files::Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!in) return fail_os(errno);
    if (::fstat(in.get(), &st) != 0) return fail_os(errno);
    return in;
}

// How a written file gets its permission bits.
enum class Bits {
    // Kept in the data directory: exactly the source's owner bits, for the owner alone.
    owner_only,
    // Put back in a checkout: the kept owner bits as a checkout gives them (read and execute for everyone,
    // write for the owner), less the umask, in a file made new.
    as_checkout,
};

// Writes the open file `in` (whose status is `st`) as `name` in the open folder `dir`. An entry of that name
// that is not a regular file or a folder (a link above all) is replaced, not written through; a folder gives
// "Is a directory".
Result<std::uint64_t> write_into(int in, const struct stat& st, int dir, const fs::path& name, Bits bits) {
    struct stat there {};
    const bool present = ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    const bool replaced = present && !S_ISDIR(there.st_mode) && (bits == Bits::as_checkout || !S_ISREG(there.st_mode));
    if (replaced && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail_os(errno);
    mode_t mode = st.st_mode & 0700;
    if (bits == Bits::as_checkout) mode = ((mode & 0400) ? 0444 : 0) | (mode & 0200) | ((mode & 0100) ? 0111 : 0);
    files::Fd out{::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (!out) return fail_os(errno);
    std::uint64_t copied = 0;
    if (auto s = copy_bytes(in, out.get(), copied); !s) return std::unexpected(std::move(s.error()));
    // A file that was there keeps its old bits through O_TRUNC, and the umask may have taken some of ours.
    if (bits == Bits::owner_only && ::fchmod(out.get(), mode) != 0) return fail_os(errno);
    if (auto closed = out.close(); !closed) return std::unexpected(std::move(closed.error()));
    return copied;
}

// Copies source to `below` beneath the open folder `root` (the checkout): every folder on the way is made real,
// a link there replaced by a folder, so nothing is written outside the checkout.
Result<std::uint64_t> copy_beneath(const fs::path& source, int root, const fs::path& below) {
    struct stat st {};
    auto in = open_source(source, st);
    if (!in) return std::unexpected(std::move(in.error()));
    auto dir = files::make_folder(root, below.parent_path(), files::Others::refuse);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return write_into(in->get(), st, dir->get(), below.filename(), Bits::as_checkout);
}

// Removes the destination `below` beneath the open folder `root` with everything in it. The way to it is made
// of real folders first, so neither the removal nor a later copy passes through a link.
Status empty_beneath(int root, const fs::path& below) {
    const fs::path target = plain(below);
    auto dir = files::make_folder(root, target.parent_path(), files::Others::refuse);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return files::remove(dir->get(), target.filename());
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
    const Start kind = start_of(root, base);
    if (!matcher && kind == Start::file) {
        out.emplace_back(start, destination / start.filename());
        return out;
    }
    if (kind != Start::folder) return out;
    for (auto& f : walk(start)) {
        if (!matcher || matcher->matches((base / f.below).generic_string())) {
            out.emplace_back(std::move(f.full), destination / f.below);
        }
    }
    return out;
}

Result<std::uint64_t> copy(const fs::path& source, const fs::path& destination) {
    struct stat st {};
    auto in = open_source(source, st);
    if (!in) return std::unexpected(std::move(in.error()));
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    if (auto made = files::make_private_folders(parent); !made) return std::unexpected(std::move(made.error()));
    auto dir = files::open_folder(parent);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return write_into(in->get(), st, dir->get(), destination.filename(), Bits::owner_only);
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
    // A checkout that is not there yet is made, as copying into it always did; its own path is the engine's.
    std::error_code ec;
    fs::create_directories(checkout, ec);
    auto root = files::open_folder(checkout);
    if (!root) return fail("restoring into " + checkout.string() + ": " + root.error().text());
    if (clean && !files::names_itself(rule->destination)) {
        if (auto emptied = empty_beneath(root->get(), rule->destination); !emptied) {
            return fail("emptying " + rule->destination.string() + ": " + emptied.error().text());
        }
    }
    std::size_t n = 0;
    for (const auto& [source, dest] : rule->matches(artifact_dir)) {
        if (auto c = copy_beneath(source, root->get(), dest); !c) {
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
