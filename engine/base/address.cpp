#include "base/address.hpp"

#include <optional>

namespace tarnwell::address {

namespace {

struct Parts {
    std::string_view head;      // the scheme and "://"
    std::string_view user;      // the user name, as written
    std::string_view password;  // as written; empty when there is none
    bool has_password = false;
    std::string_view rest;  // the host and all after it
    bool ssh = false;
};

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// The user part of "scheme://user[:password]@host…", if the address is of that form. git takes addresses
// that no URL parser does (the "user@host:path" form, unencoded characters), so only the authority is looked
// at: it ends at the first "/", "?" or "#", and its user part at the last "@" in it.
std::optional<Parts> user_part(std::string_view address) {
    const auto sep = address.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (char c : address.substr(0, sep))
        if (!scheme_char(c)) return std::nullopt;
    const std::size_t start = sep + 3;
    const auto end = address.find_first_of("/?#", start);
    const std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    Parts p;
    p.head = address.substr(0, start);
    const std::string_view info = authority.substr(0, at);
    const auto colon = info.find(':');
    p.user = info.substr(0, colon);
    if (colon != std::string_view::npos) {
        p.has_password = true;
        p.password = info.substr(colon + 1);
    }
    p.rest = address.substr(start + at + 1);
    std::string scheme(address.substr(0, sep));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p.ssh = scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git";
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::string without_credentials(std::string_view address) {
    const auto p = user_part(address);
    if (!p) return std::string(address);
    std::string out(p->head);
    if (p->ssh && !p->user.empty()) {
        out += p->user;
        out += '@';
    }
    out += p->rest;
    return out;
}

std::vector<std::string> credentials(std::string_view address) {
    std::vector<std::string> out;
    const auto p = user_part(address);
    if (!p) return out;
    auto add = [&](std::string_view secret) {
        if (secret.empty()) return;
        out.emplace_back(secret);
        if (auto decoded = percent_decoded(secret); decoded != secret) out.push_back(std::move(decoded));
    };
    if (p->has_password)
        add(p->password);
    else if (!p->ssh)
        add(p->user);
    return out;
}

}  // namespace tarnwell::address
