// Folders beneath a root, reached one component at a time and never through a symbolic link. For paths inside
// a checkout, whose entries a commit lays down: a link committed as `dist -> ../../..` must not carry a write, a
// wipe, a read or a git run out of the checkout. The root's own path is the caller's and may hold links.
//
// Every function is synchronous (blocking file work: call it on the blocking pool) and answers the system's
// error alone, without context.
#pragma once

#include <filesystem>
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
    // Closes the descriptor now and answers close's own failure (a write that only then fails).
    Status close();

private:
    int fd_ = -1;
};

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

}  // namespace tarnwell::files
