#include "engine/upload_paths.hpp"

#include "artifacts/artifacts.hpp"

namespace tarnwell::engine {

namespace fs = std::filesystem;

namespace {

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
    // A control cuts the path short or breaks a header; a format character shows the name as another.
    if (artifacts::has_hidden_char(text)) return std::nullopt;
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

}  // namespace tarnwell::engine
