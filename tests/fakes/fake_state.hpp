#pragma once
// What the stand-in programs share: the folder that keeps their state between runs (named by an environment
// variable, so each test gets its own), and whole-file reads and writes of it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fake {

inline std::filesystem::path state_dir(const char* env) {
    const char* d = std::getenv(env);
    return d ? std::filesystem::path(d) : std::filesystem::path(".");
}

// Item files are named by the hex of their service and account, so any bytes make a valid file name.
inline std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void append(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text;
}

inline void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace fake
