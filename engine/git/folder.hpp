// Folder creation for the git module, run on the caller's blocking executor.
#pragma once

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace tarnwell::git {

// Creates path with its missing parents on `blocking`; the caller resumes on its own executor. Failure: the
// system's error alone.
boost::asio::awaitable<Status> create_folder(boost::asio::any_io_executor blocking, std::filesystem::path path);

// Makes `below` (relative, no "..") a real folder beneath the existing folder `root` on `blocking`, with
// whatever is in the way replaced (files::make_folder). Failure: the system's error alone.
boost::asio::awaitable<Status> make_real_folder(boost::asio::any_io_executor blocking, std::filesystem::path root,
                                                std::filesystem::path below);

}  // namespace tarnwell::git
