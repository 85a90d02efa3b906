#include "git/folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwell::git {

namespace {

// A free coroutine rather than a capturing lambda: g++ 12 mishandles a lambda temporary that is destroyed
// after the co_await that hands it to co_spawn.
boost::asio::awaitable<Status> make_folders(std::filesystem::path path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) co_return fail(Error::os(ec));
    co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> create_folder(boost::asio::any_io_executor blocking, std::filesystem::path path) {
    co_return co_await boost::asio::co_spawn(blocking, make_folders(std::move(path)), boost::asio::use_awaitable);
}

}  // namespace tarnwell::git
