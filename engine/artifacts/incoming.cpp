/*
 * Ties an unfinished file to its object through dest_: while the path is not empty, the object has
 * to remove the file. create sets it only once the open has succeeded, keep clears it after a
 * close without error, and discard removes what it still names.
 */
#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "artifacts/kept.hpp"

namespace tarnwell::artifacts {

namespace fs = std::filesystem;

// The source's path is emptied explicitly, since a moved-from path has no promised value and its
// destructor would remove the file.
Incoming::Incoming(Incoming&& o) noexcept
    : dest_(std::exchange(o.dest_, {})), fd_(std::move(o.fd_)), size_(std::exchange(o.size_, 0)) {}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
    if (this != &o) {
        discard();
        dest_ = std::exchange(o.dest_, {});
        fd_ = std::move(o.fd_);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Incoming::~Incoming() {
    discard();
}

std::expected<Incoming, Incoming::Refused> Incoming::create(fs::path dest) {
    if (auto made = files::make_private_folders(dest.parent_path()); !made) {
        const bool fault = made.error() == Error::os(ENOTDIR);
        return std::unexpected(Refused{std::move(made.error()), fault});
    }
    auto fd = files::open(dest, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) {
        const Error& e = fd.error();
        // Worked out before the move below, because e refers to the error being moved.
        const bool fault = e == Error::os(EISDIR) || e == Error::os(ENOTDIR) || e == Error::os(EEXIST);
        return std::unexpected(Refused{std::move(fd.error()), fault});
    }
    Incoming out;
    out.dest_ = std::move(dest);
    out.fd_ = std::move(*fd);
    return out;
}

Status Incoming::write(std::string_view data) {
    if (auto wrote = files::write_all(fd_.get(), data); !wrote) return wrote;
    size_ += static_cast<std::int64_t>(data.size());
    return {};
}

Status Incoming::keep() {
    auto closed = fd_.close();
    if (!closed) {
        discard();
        return closed;
    }
    dest_.clear();
    return {};
}

void Incoming::discard() {
    if (dest_.empty()) return;
    (void)fd_.close();
    // The error_code overload reports failure without throwing, which matters as the destructor
    // runs this.
    std::error_code ec;
    fs::remove(dest_, ec);
    dest_.clear();
}

}  // namespace tarnwell::artifacts
