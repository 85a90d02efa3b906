// Files and folders at the level of descriptors: an owned descriptor, whole-file reads and writes, the
// crash-safe replacement of a file, and folders beneath a root reached one component at a time and never
// through a symbolic link. The last are for paths inside a checkout, whose entries a commit lays down: a link
// committed as `dist -> ../../..` must not carry a write, a wipe, a read or a git run out of the checkout. The
// root's own path is the caller's and may hold links.
//
// Every function is synchronous (blocking file work: call it on the blocking pool) and answers the system's
// error alone, without context.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tarnwell::files {

// An owned descriptor, closed when it goes out of scope. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it; this one is left empty.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now and answers close's own failure (a write that only then fails).
    Status close();
    // The length of the open file, as fstat has it.
    Result<std::uint64_t> size() const;

private:
    int fd_ = -1;
};

// Opens `file` as open(2) would with `flags` (close-on-exec added, so no program started later inherits it), a
// file it creates getting `mode` less the umask.
Result<Fd> open(const std::filesystem::path& file, int flags, mode_t mode = 0);
// Makes `file` new for writing, with exactly the permission bits `mode` whatever the umask and never more from
// its first byte; the descriptor is not inherited. Anything already at `file`, a link that leads nowhere
// included, is "File exists (os error 17)" and stays as it was; a failure once the file is made leaves it there.
Result<Fd> create_new(const std::filesystem::path& file, mode_t mode);

// The whole file at `file` (links followed), read to its end.
Result<std::string> read_all(const std::filesystem::path& file);

// What is left to read on `fd`, read to its end, going on after interrupted reads.
Result<std::string> read_to_end(int fd);

// Writes all of `data` to `fd` from its current offset, going on after interrupted and short writes. A write
// that takes nothing of a non-empty rest is "No space left on device (os error 28)". On failure part of the
// data may have been written.
Status write_all(int fd, std::string_view data);

// Replaces the file at `file` whole, so that a crash or a full disk leaves the old file or the new one and
// never a cut one: the data goes to a temporary file in the same folder, reaches the disk and is renamed over
// the target, and then the folder is synced (a folder that cannot be synced is no failure). On failure the
// temporary file is removed and the old file is as it was. The folder must exist.
//
// - A symbolic link at `file` is followed, as writing in place would: it keeps pointing at the file it names,
//   and that file is replaced. A link that leads nowhere is itself replaced by the file.
// - The temporary name is fixed: the target's name with its extension replaced by ".tmp" ("a.json" gives
//   "a.tmp"; a target itself named "x.tmp" gives "x.tmp.tmp"), so a crash leaves at most one such file and
//   the next replacement clears it. Whatever stands there is removed first, and the temporary file is made
//   fresh (never opened through a link or as a file someone else holds open). Writers of one file therefore
//   take turns; the caller serialises them.
// - With `mode`, the file ends with exactly those permission bits, whatever the umask. Without, it keeps the
//   old file's bits; a new file gets 0666 less the umask.
Status replace(const std::filesystem::path& file, std::string_view data, std::optional<mode_t> mode = std::nullopt);

// `replace` without the fsyncs, on purpose: while the machine runs a reader still finds the old file or the new
// one, never a cut one, but a crash of the machine may leave either, or an empty file. For records that mean
// nothing after the machine restarts (a process group's id), where waiting for the disk buys nothing.
Status replace_unsynced(const std::filesystem::path& file, std::string_view data,
                        std::optional<mode_t> mode = std::nullopt);

// True when `below` names something beneath a folder: relative, without a ".." component. "." and empty
// components are allowed; a path made only of them names the folder itself.
bool stays_inside(const std::filesystem::path& below);

// True when the path holds no component but "." (the empty path included): it names its folder itself.
bool names_itself(const std::filesystem::path& below);

// Opens the folder `root` itself, following links in its path.
Result<Fd> open_folder(const std::filesystem::path& root);

// What a way to a folder does with an entry that is neither a folder nor a symbolic link (a file, a socket).
enum class Others {
    refuse,   // "Not a directory (os error 20)"
    replace,  // removed like a link, and a folder made in its place
};

// Opens the folder `below` beneath the open folder `at` and makes each component of the way a real folder: a
// missing one is made (0777 less the umask); a symbolic link is removed (the link itself, never what it points
// to) and a folder made in its place; any other entry that is not a folder is treated as `others` says.
// "." and empty components are skipped, so such a path opens `at` again. A path that does not stay inside
// (`stays_inside`) is refused with "Invalid argument (os error 22)" before anything changes.
Result<Fd> make_folder(int at, const std::filesystem::path& below, Others others);

// Opens the folder `below` beneath `at` and changes nothing. Fails on the way at a symbolic link or anything
// else that is not a folder ("Not a directory (os error 20)"), at a missing component ("No such file or
// directory (os error 2)"); a path that does not stay inside gives "Invalid argument (os error 22)".
Result<Fd> open_folder_at(int at, const std::filesystem::path& below);

// Removes the entry `name` (one component) of the folder `at` and, when it is a folder, everything in it. A
// link is removed itself, never followed. A missing entry is no error.
Status remove(int at, const std::filesystem::path& name);

// ---- files for the owner alone ------------------------------------------------------------------------
// The data directory holds tokens, logs and kept files of private code, so what the engine makes there is
// readable by its owner alone whatever the umask: folders 0700, files 0600 (0700 when executable).

// Makes the folder `dir` and each missing ancestor with mode 0700; folders already there keep their mode.
Status make_private_folders(const std::filesystem::path& dir);

// Takes the group's and others' bits off `path` and, when it is a real folder, off everything beneath it;
// symbolic links are neither changed nor followed. Goes on past an entry it cannot change and answers the
// first such failure. A missing `path` is no error.
Status make_private(const std::filesystem::path& path);

// Opens `file` (created with mode 0600 when missing) and takes an exclusive `flock` of it without waiting,
// held until the answered descriptor is closed; the descriptor is not inherited by programs started later. A
// lock held elsewhere, by this process too, is "Resource temporarily unavailable (os error 11)".
Result<Fd> lock_exclusive(const std::filesystem::path& file);

}  // namespace tarnwell::files
