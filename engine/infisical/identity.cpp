// The identity file: where it is, how it reads, which server addresses it may name.
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "infisical/infisical.hpp"

namespace tarnwell::infisical {

namespace {

constexpr std::string_view kDomain = "INFISICAL_DOMAIN";
constexpr std::string_view kClientId = "INFISICAL_UNIVERSAL_AUTH_CLIENT_ID";
constexpr std::string_view kClientSecret = "INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET";
constexpr std::string_view kSharedProject = "INFISICAL_SHARED_PROJECT_ID";

bool regular_file(const std::filesystem::path& p) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts. A missing file, a directory
    // or a failed call gives false.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view unquote(std::string_view v) {
    // The size check keeps a lone quote character, which is both front and back, from being cut as
    // a pair. One matching pair is removed, and escapes inside it are left as they are.
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        return v.substr(1, v.size() - 2);
    return v;
}

// Splits the text into a map, where a later line with the same key replaces the earlier one. The
// line export A = "x=y" gives key A and value x=y: the prefix goes, the first "=" splits, both
// sides are trimmed and the quotes come off last.
std::map<std::string, std::string> parse_lines(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        // A "#" starts a comment only at the beginning of a line; further along it belongs to the
        // value.
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with("export ")) line.remove_prefix(7);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = utf8::trim(line.substr(0, eq));
        auto value = unquote(utf8::trim(line.substr(eq + 1)));
        out[std::string(key)] = std::string(value);
    }
    return out;
}

bool all_digits(std::string_view s) {
    // Without this an empty port, as in "localhost:", would pass, since the loop would find
    // nothing to refuse.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::filesystem::path> identity_file(const std::optional<std::filesystem::path>& setting) {
    if (const char* v = ::getenv("TARNWELL_INFISICAL_FILE")) {
        // Set but empty ends the search here, so neither the setting nor the home folder is tried.
        if (*v == '\0') return std::nullopt;
        return std::filesystem::path(v);
    }
    // A path from the variable or the setting is returned unchecked, so a wrong one shows up as a
    // read error and does not fall through to the home folder.
    if (setting) return *setting;
    if (::getenv("TARNWELL_SECRETS_FILE")) return std::nullopt;
    if (const char* home = ::getenv("HOME")) {
        for (const char* rel : {".config/tarnwell/infisical.env", ".config/quenmarsh/infisical.env"}) {
            auto p = std::filesystem::path(home) / rel;
            if (regular_file(p)) return p;
        }
    }
    return std::nullopt;
}

bool valid_domain(std::string_view domain) {
    if (domain.starts_with("https://")) return true;
    // Plain HTTP sends the client secret in the clear, so only to this machine. The host must be spelled out
    // exactly and end the authority: "http://localhost:1@other" or "http://localhost.other" name another host.
    constexpr std::string_view kPlain = "http://";
    if (!domain.starts_with(kPlain)) return false;
    auto rest = domain.substr(kPlain.size());
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!rest.starts_with(host)) continue;
        auto after = rest.substr(host.size());
        // For "localhost:8080/x", after is ":8080/x" and end is 5, so the four characters from 1
        // are checked as digits and after becomes "/x", which passes.
        if (after.starts_with(':')) {
            auto end = after.find('/');
            if (!all_digits(after.substr(1, end == std::string_view::npos ? end : end - 1))) return false;
            after = end == std::string_view::npos ? std::string_view() : after.substr(end);
        }
        // The first host that matches decides, as none of the three is a prefix of another.
        return after.empty() || after.starts_with('/');
    }
    return false;
}

Result<Identity> Identity::read(const std::filesystem::path& path) {
    auto shown = path.string();
    auto text = files::read_all(path);
    if (!text) return fail(std::move(text.error()).context("reading " + shown));
    if (!utf8::valid(*text)) return fail(Error("stream did not contain valid UTF-8").context("reading " + shown));

    auto keys = parse_lines(*text);
    // An absent key reads as empty, so the checks below treat a missing key and an empty value
    // alike.
    auto get = [&](std::string_view key) -> std::string {
        auto it = keys.find(std::string(key));
        return it == keys.end() ? std::string() : it->second;
    };
    auto has_no = [&](std::string_view key) { return fail(shown + " has no " + std::string(key)); };

    Identity id;
    id.file = path;
    id.domain = get(kDomain);
    if (id.domain.empty()) return has_no(kDomain);
    while (id.domain.ends_with('/'))
        id.domain.pop_back();
    if (!valid_domain(id.domain))
        return fail(shown + ": INFISICAL_DOMAIN must be https://, or http:// on this machine");
    id.client_id = get(kClientId);
    if (id.client_id.empty()) return has_no(kClientId);
    id.client_secret = get(kClientSecret);
    if (id.client_secret.empty()) return has_no(kClientSecret);
    // The one optional key: absent or empty leaves shared_project unset instead of holding an
    // empty id.
    if (auto shared = get(kSharedProject); !shared.empty()) id.shared_project = std::move(shared);
    return id;
}

}  // namespace tarnwell::infisical
