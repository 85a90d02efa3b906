#include "base/error.hpp"

#include <cstring>

namespace tarnwell {

namespace {
const std::string kEmpty;
}

Error Error::os(int errno_value) {
    char buf[256];
    // GNU strerror_r answers a pointer that may or may not be buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return Error(std::string(text) + " (os error " + std::to_string(errno_value) + ")");
}

Error Error::os(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os(ec.value());
    return Error(ec.message());
}

std::string Error::text() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.front(); }
const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.back(); }

}  // namespace tarnwell
