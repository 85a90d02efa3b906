#include "engine/tokens.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/codec.hpp"

namespace tarnwell::engine {

Result<std::string> new_token() {
    std::array<char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // The kernel's generator: it blocks only until it is seeded at boot, and needs no descriptor.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        got += static_cast<std::size_t>(n);
    }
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
