#include "engine/tokens.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/codec.hpp"

namespace tarnwell::engine {

Result<std::string> new_token() {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    std::array<char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;  // end of file before 32 bytes counts as an I/O error
            ::close(fd);
            return fail_os(err);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return "vek_" + codec::hex_encode(std::string_view(bytes.data(), bytes.size()));
}

std::string token_hash(std::string_view text) {
    return codec::sha256_hex(text);
}

std::vector<std::string> split_labels(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tarnwell::engine
