// The secrets file: a JSON object from account to plain value, replacing the keychain entirely.
#include <stdlib.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "secrets/detail.hpp"
#include "secrets/secrets.hpp"

namespace tarnwell::secrets {

namespace {

// Keeps secrets as one JSON object on disk and offers two ways to read it. Both go through parse,
// which refuses the whole text over a single bad entry instead of skipping it. The strict reader
// passes that refusal on, so a change stops before write_file replaces the file; the lenient one
// turns a failure into an empty map, so a lookup just finds nothing.
Result<std::map<std::string, std::string>> parse(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        return fail("not valid JSON");
    }
    if (!doc.is_object()) return fail("not a JSON object");
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : doc.items()) {
        if (!value.is_string()) return fail("the value of '" + key + "' is not a text");
        out[key] = value.get<std::string>();
    }
    return out;
}

}  // namespace

// The environment is read anew at each call. A variable set to an empty text still counts as set
// and gives an empty path.
std::optional<std::filesystem::path> secrets_file() {
    const char* v = ::getenv("TARNWELL_SECRETS_FILE");
    if (!v) return std::nullopt;
    return std::filesystem::path(v);
}

namespace detail {

Result<std::map<std::string, std::string>> read_file_strict(const std::filesystem::path& path) {
    auto text = files::read_all(path);
    if (!text) {
        if (text.error() == Error::os(ENOENT)) return std::map<std::string, std::string>{};
        return fail(std::move(text.error()).context("reading " + path.string()));
    }
    auto entries = parse(*text);
    if (!entries)
        return fail(
            std::move(entries.error()).context(path.string() + " cannot be read as secrets, so it is left as it is"));
    return entries;
}

}  // namespace detail

std::map<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto text = files::read_all(path);
    if (!text) return {};
    auto entries = parse(*text);
    return entries ? std::move(*entries) : std::map<std::string, std::string>{};
}

Status write_file(const std::filesystem::path& path, const std::map<std::string, std::string>& entries) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error::os(ec));
    }
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : entries)
        doc[k] = v;
    // The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default one would
    // throw; such a value is not read back as it was given.
    auto text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return files::replace(path, text, 0600);
}

}  // namespace tarnwell::secrets
