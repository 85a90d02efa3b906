#include <vector>

#include "artifacts/artifacts.hpp"
#include "base/utf8.hpp"

namespace tarnwell::artifacts {

namespace {

// Splits at "/" and drops empty pieces, so "a//b/" has the components a and b. A leading "/" is
// reported separately by the caller.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::filesystem::path join(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) s += '/';
        s += parts[i];
    }
    return std::filesystem::path(s);
}

bool has_glob_char(std::string_view component) {
    return component.find_first_of("*?[{") != std::string_view::npos;
}

Result<std::vector<std::string_view>> checked_components(std::string_view text, std::string_view what) {
    const std::string_view t = utf8::trim(text);
    auto parts = components(t);
    const bool escapes =
        (!t.empty() && t.front() == '/') || std::ranges::any_of(parts, [](std::string_view p) { return p == ".."; });
    if (escapes) {
        return fail(std::string(what) + " '" + std::string(text) +
                    "' must stay inside its folder (no .., no leading /)");
    }
    return parts;
}

}  // namespace

Result<std::filesystem::path> relative(std::string_view text, std::string_view what) {
    auto parts = checked_components(text, what);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return join(*parts, parts->size());
}

Result<Rule> Rule::parse(std::string_view text) {
    std::string_view pattern = text;
    std::string_view dest_text = ".";
    if (const auto arrow = text.find("=>"); arrow != std::string_view::npos) {
        pattern = text.substr(0, arrow);
        dest_text = text.substr(arrow + 2);
    }
    pattern = utf8::trim(pattern);
    dest_text = utf8::trim(dest_text);
    if (pattern.starts_with("+:") || pattern.starts_with("?:")) pattern = utf8::trim(pattern.substr(2));
    if (pattern.empty()) return fail("artifact rule '" + std::string(text) + "' names nothing");

    Rule rule;
    auto dest = relative(dest_text, "artifact destination");
    if (!dest) return std::unexpected(std::move(dest.error()));
    rule.destination = std::move(*dest);
    auto parts = checked_components(pattern, "artifact pattern");
    if (!parts) return std::unexpected(std::move(parts.error()));

    const auto first_glob = std::ranges::find_if(*parts, has_glob_char);
    if (first_glob == parts->end()) {
        rule.base = join(*parts, parts->size());
        return rule;
    }
    auto glob = Glob::parse(join(*parts, parts->size()).string());
    if (!glob) return fail("artifact rule '" + std::string(text) + "': " + glob.error().text());
    rule.matcher = std::move(*glob);
    rule.base = join(*parts, static_cast<std::size_t>(first_glob - parts->begin()));
    return rule;
}

}  // namespace tarnwell::artifacts
