#include <algorithm>
#include <vector>

#include "artifacts/artifacts.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace tarnwell::artifacts {

namespace {

// Splits at "/" and drops empty pieces, so "a//b/" has the components a and b. A leading "/" is
// reported separately by the caller.
std::vector<std::string_view> components(std::string_view text) {
    return split(text, '/');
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

bool has_parent(const std::vector<std::string_view>& parts) {
    return std::ranges::any_of(parts, [](std::string_view p) { return p == ".."; });
}

std::unexpected<Error> outside(std::string_view text, std::string_view what) {
    return fail(std::string(what) + " '" + std::string(text) + "' must stay inside its folder (no .., no leading /)");
}

Result<std::vector<std::string_view>> checked_components(std::string_view text, std::string_view what) {
    const std::string_view t = utf8::trim(text);
    auto parts = components(t);
    // The system reads a path up to a NUL byte, so a text holding one names another place than it says.
    if ((!t.empty() && t.front() == '/') || has_parent(parts) || t.find('\0') != std::string_view::npos)
        return outside(text, what);
    return parts;
}

// The text as a glob reads it outside classes and groups: "\c" stands for c.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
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
    const std::string whole = join(*parts, parts->size()).string();
    auto glob = Glob::parse(whole);
    if (!glob) return fail("artifact rule '" + std::string(text) + "': " + glob.error().text());
    rule.matcher = std::move(*glob);
    // The base is the folder that the glob's paths start with, so it is read as the glob reads it: "dist\-x/*"
    // looks in "dist-x". The "/" after the last base component is taken along, as "\/" is an escaped "/".
    std::size_t prefix_size = 0;
    for (auto it = parts->begin(); it != first_glob; ++it)
        prefix_size += it->size() + 1;
    const std::string prefix = unescaped(std::string_view(whole).substr(0, prefix_size));
    const auto base_parts = components(prefix);
    if (has_parent(base_parts)) return outside(pattern, "artifact pattern");
    rule.base = join(base_parts, base_parts.size());
    return rule;
}

}  // namespace tarnwell::artifacts
