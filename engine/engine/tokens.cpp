/*
 * Makes random token texts, turns a token into the digest it is stored under, and splits its
 * labels.
 */
#include "engine/tokens.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/codec.hpp"
#include "base/strings.hpp"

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
    // The explicit length keeps zero bytes among the random ones; 32 bytes give 64 digits, 68
    // characters with the prefix.
    return "vek_" + codec::hex_encode(std::string_view(bytes.data(), bytes.size()));
}

// No salt goes in, so the same token always gives the same digest.
std::string token_hash(std::string_view text) {
    return codec::sha256_hex(text);
}

std::vector<std::string> split_labels(std::string_view text) {
    std::vector<std::string> out;
    for (const auto piece : split(text, ','))
        out.emplace_back(piece);
    return out;
}

}  // namespace tarnwell::engine
