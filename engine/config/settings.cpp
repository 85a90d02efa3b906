// The engine settings file and the data directory.
#include "config/settings.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "doc/doc.hpp"

namespace tarnwell::config {

namespace fs = std::filesystem;

namespace {

// Moves the engine settings between a record, YAML text on disk and JSON. Loading reads the file,
// checks its encoding, builds a document tree and decodes that over a record already holding the
// defaults; saving renders the whole record and replaces the file. Both directions build the
// file's path from this one name, so they cannot drift apart.
constexpr const char* kFileName = "config.yml";

std::string shown(const fs::path& p) {
    return utf8::lossy(p.native());
}

// Absent keys leave `s` untouched, so callers pass a record that already holds the defaults.
// Unknown keys are refused: a setting written by `to_yaml` but not listed here would make the next
// load fail.
Status decode_settings(const doc::Value& v, Settings& s) {
    return doc::read_struct(v, "Settings", doc::Unknown::refuse,
                            {
                                doc::field("port", s.port),
                                doc::field("projects_dir", s.projects_dir),
                                doc::field("labels", s.labels),
                                doc::field("min_free_gb", s.min_free_gb),
                                doc::field("poll_seconds", s.poll_seconds),
                                doc::field("keep_runs", s.keep_runs),
                                doc::field("public_url", s.public_url),
                                doc::field("infisical_file", s.infisical_file),
                            });
}

}  // namespace

std::vector<std::string> default_labels() {
    return {"mac", "release", "signing"};
}

fs::path data_dir() {
    if (const char* home = std::getenv("TARNWELL_HOME")) return fs::path(home);
    // An empty `HOME` still counts as set and gives the relative `.tarnwell`, the same as the last
    // fallback.
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".tarnwell";
    return fs::path(".tarnwell");
}

Status check_work_path(const fs::path& path) {
    std::string text = shown(path);
    if (utf8::has_white_space(text))
        return fail(text + " has a space in it, which breaks build tools: use a folder without one");
    return {};
}

Settings Settings::defaults() {
    return Settings{};
}

Result<Settings> Settings::parse(std::string_view yaml_text) {
    if (utf8::is_blank(yaml_text)) return defaults();
    auto root = doc::yaml::load(yaml_text);
    if (!root) return std::unexpected(std::move(root.error()));
    // Starts from the defaults, so `port: 9000` alone changes the port and leaves `keep_runs` at
    // 40. A port of 70000 does not fit the 16-bit field and fails the whole parse.
    Settings s;
    if (auto st = decode_settings(doc::Value(*root, doc::Dialect::yaml), s); !st)
        return std::unexpected(std::move(st.error()));
    return s;
}

Result<Settings> Settings::load(const fs::path& dir) {
    const fs::path file = dir / kFileName;
    struct stat st;
    // Only a failed stat means defaults. A file that is there but cannot be read goes on to
    // `read_all` and is reported as an error.
    if (::stat(file.c_str(), &st) != 0) return defaults();
    auto text = files::read_all(file);
    if (!text) return std::unexpected(std::move(text.error()).context("reading " + shown(file)));
    // Checked before parsing, so bad bytes are reported as a reading failure and not as a YAML
    // one.
    if (!utf8::valid(*text))
        return std::unexpected(Error("stream did not contain valid UTF-8").context("reading " + shown(file)));
    auto s = parse(*text);
    if (!s) return std::unexpected(std::move(s.error()).context(shown(file)));
    return s;
}

std::string Settings::to_yaml() const {
    doc::yaml::Writer w;
    w.integer("port", port);
    if (projects_dir)
        w.text("projects_dir", projects_dir->native());
    else
        w.null("projects_dir");
    w.texts("labels", labels);
    w.integer("min_free_gb", min_free_gb);
    w.integer("poll_seconds", poll_seconds);
    w.integer("keep_runs", keep_runs);
    w.text("public_url", public_url);
    // Leaving the key out reads back as unset, just as the explicit null does for `projects_dir`.
    if (infisical_file) w.text("infisical_file", infisical_file->native());
    return w.str();
}

Status Settings::save(const fs::path& dir) const {
    // An empty data directory (`TARNWELL_HOME` set but empty) is the working folder, which exists.
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A directory that already exists sets no error, so repeated saves pass.
        if (ec) return std::unexpected(Error::os(ec));
    }
    // Owner-only like everything in the data directory.
    return files::replace(dir / kFileName, to_yaml(), 0600);
}

nlohmann::json Settings::to_json() const {
    nlohmann::json j = {
        {"port", port},
        {"projects_dir", projects_dir ? nlohmann::json(projects_dir->native()) : nlohmann::json(nullptr)},
        {"labels", labels},
        {"min_free_gb", min_free_gb},
        {"poll_seconds", poll_seconds},
        {"keep_runs", keep_runs},
        {"public_url", public_url},
    };
    if (infisical_file) j["infisical_file"] = infisical_file->native();
    return j;
}

fs::path Settings::projects_dir_in(const fs::path& dir) const {
    // With `dir` as `/data` and nothing set, this gives `/data/projects`.
    return projects_dir ? *projects_dir : dir / "projects";
}

}  // namespace tarnwell::config
