// Byte codecs and digests: standard base64, lower-case hex, SHA-256 (OpenSSL libcrypto).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwell::codec {

// Standard base64 (alphabet "A-Za-z0-9+/") with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict standard base64: the length is a multiple of 4, padding is required, "=" only as the last one
// or two characters, no white space or other characters, and the unused bits of the last symbol are zero
// (each byte string has exactly one accepted form). "" decodes to "". Errors name the fault
// ("invalid base64 length", "invalid base64 symbol at offset N", "invalid base64 padding",
// "invalid base64 trailing bits").
Result<std::string> base64_decode(std::string_view text);

// Every byte as two lower-case hex digits, no separators.
std::string hex_encode(std::string_view bytes);

// Hex digits of either case, two per byte; an odd length or a non-hex character is an error.
Result<std::string> hex_decode(std::string_view text);

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes.
Sha256 sha256(std::string_view bytes);

// The SHA-256 digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarnwell::codec
