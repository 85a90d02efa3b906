#include "engine/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "artifacts/artifacts.hpp"
#include "base/codec.hpp"
#include "base/glob.hpp"
#include "base/utf8.hpp"

namespace tarnwell::engine {

namespace fs = std::filesystem;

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

bool paths_match(const std::vector<std::string>& filters, const std::vector<std::string>& changed) {
    std::vector<Glob> globs;
    globs.reserve(filters.size());
    for (const auto& f : filters) {
        // Filters were checked when the project file loaded; one that still fails is simply left out.
        if (auto g = Glob::parse(f)) globs.push_back(std::move(*g));
    }
    for (const auto& path : changed) {
        for (const auto& g : globs) {
            if (g.matches(path)) return true;
        }
    }
    return false;
}

namespace {

// Unicode general category Cc: C0 controls, DEL and the C1 controls. A NUL would cut the path short in
// every C call, so the stored row and the written file would name different things.
bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = utf8::next(text, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

// The plain-name components of a destination; "." components fall away, so a rule without "=>" (whose
// destination is ".") covers every plain path.
std::vector<std::string> destination_parts(const fs::path& dest) {
    std::vector<std::string> out;
    for (const auto& part : dest) {
        auto s = part.string();
        if (s.empty() || s == "." || s == "/") continue;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::optional<fs::path> kept_file_path(std::string_view text, const std::vector<std::string>& rules) {
    if (text.empty() || text.size() > 1023) return std::nullopt;
    if (has_control(text)) return std::nullopt;
    if (text.front() == '/') return std::nullopt;

    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == ".") {
            // A leading "." component is refused; inner ones fall away.
            if (first) return std::nullopt;
            continue;
        }
        if (piece == "..") return std::nullopt;
        parts.emplace_back(piece);
        first = false;
    }
    if (parts.empty()) return std::nullopt;

    for (const auto& text_rule : rules) {
        auto rule = artifacts::Rule::parse(text_rule);
        if (!rule) continue;
        auto dest = destination_parts(rule->destination);
        if (dest.size() > parts.size()) continue;
        bool under = true;
        for (std::size_t i = 0; i < dest.size(); ++i) {
            if (dest[i] != parts[i]) {
                under = false;
                break;
            }
        }
        if (!under) continue;
        fs::path out;
        for (const auto& p : parts)
            out /= p;
        return out;
    }
    return std::nullopt;
}

bool reserved_parameter(std::string_view name) {
    static constexpr std::string_view kExact[] = {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "IFS", "PATH",
                                                  "PROMPT_COMMAND", "BASH_XTRACEFD", "SSH_ASKPASS",
                                                  // Runtimes' start-up hooks, which run code before the job's own.
                                                  "NODE_OPTIONS", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                                                  "JDK_JAVA_OPTIONS", "PERL5OPT", "RUBYOPT", "PYTHONSTARTUP",
                                                  "PYTHONPATH"};
    static constexpr std::string_view kPrefixes[] = {"BASH_FUNC_", "LD_", "DYLD_", "GIT_"};
    for (auto e : kExact) {
        if (name == e) return true;
    }
    for (auto p : kPrefixes) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

}  // namespace tarnwell::engine
