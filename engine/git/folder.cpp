#include "git/folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"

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

boost::asio::awaitable<Status> make_real(std::filesystem::path root, std::filesystem::path below) {
    auto top = files::open_folder(root);
    if (!top) co_return fail(std::move(top.error()));
    auto made = files::make_folder(top->get(), below, files::Others::replace);
    if (!made) co_return fail(std::move(made.error()));
    co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> create_folder(boost::asio::any_io_executor blocking, std::filesystem::path path) {
    co_return co_await boost::asio::co_spawn(blocking, make_folders(std::move(path)), boost::asio::use_awaitable);
}

boost::asio::awaitable<Status> make_real_folder(boost::asio::any_io_executor blocking, std::filesystem::path root,
                                                std::filesystem::path below) {
    co_return co_await boost::asio::co_spawn(blocking, make_real(std::move(root), std::move(below)),
                                             boost::asio::use_awaitable);
}

}  // namespace tarnwell::git
