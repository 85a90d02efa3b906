// The web app's files: a table fixed at build time, and the router's fallback that serves it.
#include <algorithm>

#include "api/api.hpp"

namespace tarnwell::api {

namespace {

// Turns a request target into a file answer. static_file cuts the target down to a table path,
// Ui::get looks it up, and the path stored in the entry then picks the content type, through its
// extension, and the cache policy. A path without an entry gets index.html, so an address known
// only to the web app still loads it, while paths below api/ and agent/ get an error instead.
std::string_view extension(std::string_view name) {
    auto slash = name.rfind('/');
    auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : base.substr(dot + 1);
}

std::string content_type(std::string_view name) {
    auto ext = extension(name);
    if (ext == "html") return "text/html";
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "woff2") return "font/woff2";
    // With nosniff set in static_file, a browser does not guess a better type, so a new kind of
    // script or style file needs its own line above.
    return "application/octet-stream";
}

}  // namespace

const Ui& Ui::embedded() {
    // Built on the first call and shared by later ones; C++ runs this initialisation once even
    // when threads race.
    static const Ui ui(kUiFiles);
    return ui;
}

const UiEntry* Ui::get(std::string_view path) const {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const UiEntry& e, const std::string& k) { return e.path < k; });
    // lower_bound gives the first entry not below the key, which may be a different path, so
    // equality is checked too.
    if (it == entries_.end() || it->path != key) return nullptr;
    return &*it;
}

Answer static_file(const Ui& ui, std::string_view target) {
    // Without a "?" find gives npos and substr keeps the whole target; "/a.js?v=1" becomes
    // "/a.js", then "a.js".
    std::string_view path = target.substr(0, target.find('?'));
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.starts_with("api/") || path.starts_with("agent/")) return ApiError::not_found("route").answer();
    std::string name = path.empty() ? std::string("index.html") : std::string(path);
    const UiEntry* entry = ui.get(name);
    if (!entry) {
        name = "index.html";
        entry = ui.get(name);
    }
    if (!entry) return text_answer(404, "the web app was not built into this engine (make ui)");
    // The table's own name decides the headers, so "assets\\x.js" is served as "assets/x.js".
    name = std::string(entry->path);
    Answer a;
    a.headers.emplace_back("Content-Type", content_type(name));
    // Files below assets/ are cached for 365 days without being asked for again, so changed
    // content there needs a new name; the rest is revalidated on each use.
    a.headers.emplace_back("Cache-Control",
                           name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
    a.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                           "data:; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    a.body = std::string(entry->bytes);
    return a;
}

}  // namespace tarnwell::api
