// Access token texts, their stored hashes and their labels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwell::engine {

// A fresh token text: "vek_" and 64 lower-case hex digits of 32 bytes from "/dev/urandom". The system
// error of opening or reading the device is the error.
Result<std::string> new_token();

// The SHA-256 digest of the text's bytes as 64 lower-case hex digits: the only form in which a token is
// stored and recognised.
std::string token_hash(std::string_view text);

// A token's stored labels text split at "," with empty pieces dropped.
std::vector<std::string> split_labels(std::string_view text);

}  // namespace tarnwell::engine
