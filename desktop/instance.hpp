// One desktop program per user: a Unix socket in a private folder of the user's runtime directory. A
// second launch connects, asks the first to show its window and ends; the first acts only on the verb
// "show" from a peer of its own user id.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/files.hpp"

namespace tarnwell::desktop::instance {

// $XDG_RUNTIME_DIR/<app id>, else <temp>/<app id>-<uid>: made with mode 0700 when missing, and refused
// unless it is a directory (not a symbolic link) owned by this user with no access for others.
Result<std::filesystem::path> private_dir(std::string_view app_id);

// Another copy runs and was asked to show its window.
struct Shown {};
// This process is the one: the listening socket (non-blocking, close-on-exec).
struct Owner {
    files::Fd listener;
};

// Connects to the folder's socket and asks it to show; when nobody listens there (no socket, or one left
// by a copy that died), takes the socket over under the folder's lock file.
Result<std::variant<Shown, Owner>> claim(const std::filesystem::path& dir);

// One accepted connection: reads one line (a second at most) and, when the peer has this user's id and the
// line is "show", calls on_show and answers "ok". Answers whether on_show was called.
bool serve(int connection, const std::function<void()>& on_show);

}  // namespace tarnwell::desktop::instance
