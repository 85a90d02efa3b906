// Folder creation for the git module, run on the blocking pool.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"

namespace tarnwell::git {

// Creates path with its missing parents on `pool`; the caller resumes on its own executor. Failure: the
// system's error alone.
boost::asio::awaitable<Status> create_folder(boost::asio::thread_pool& pool, std::filesystem::path path);
// The same with each folder it makes for its owner alone (0700): a mirror, in the data directory.
boost::asio::awaitable<Status> create_private_folder(boost::asio::thread_pool& pool, std::filesystem::path path);

// Makes `below` (relative, no "..") a real folder beneath the existing folder `root` on `pool`, with
// whatever is in the way replaced (files::make_folder). Failure: the system's error alone.
boost::asio::awaitable<Status> make_real_folder(boost::asio::thread_pool& pool, std::filesystem::path root,
                                                std::filesystem::path below);

}  // namespace tarnwell::git
