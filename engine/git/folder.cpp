/*
 * Moves blocking folder work off the caller's executor: each coroutine packs its paths into a
 * closure, hands it to offload with the pool and returns the Status it gives.
 */
#include "git/folder.hpp"

#include "base/async.hpp"
#include "base/files.hpp"

namespace tarnwell::git {

boost::asio::awaitable<Status> create_folder(boost::asio::thread_pool& pool, std::filesystem::path path) {
    auto make = [path = std::move(path)]() -> Status {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        // The error code decides, not the returned bool, which is false also when the folder was
        // there already; that case is a success.
        if (ec) return fail(Error::os(ec));
        return {};
    };
    co_return co_await offload(pool, std::move(make));
}

boost::asio::awaitable<Status> create_private_folder(boost::asio::thread_pool& pool, std::filesystem::path path) {
    auto make = [path = std::move(path)] { return files::make_private_folders(path); };
    co_return co_await offload(pool, std::move(make));
}

boost::asio::awaitable<Status> make_real_folder(boost::asio::thread_pool& pool, std::filesystem::path root,
                                                std::filesystem::path below) {
    auto make = [root = std::move(root), below = std::move(below)]() -> Status {
        auto top = files::open_folder(root);
        if (!top) return fail(std::move(top.error()));
        // top stays open through the call, as make_folder works from its descriptor.
        auto made = files::make_folder(top->get(), below, files::Others::replace);
        if (!made) return fail(std::move(made.error()));
        return {};
    };
    co_return co_await offload(pool, std::move(make));
}

}  // namespace tarnwell::git
