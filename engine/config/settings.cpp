// The engine settings file and the data directory.
#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/utf8.hpp"
#include "doc/doc.hpp"

namespace tarnwell::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "config.yml";

std::string shown(const fs::path& p) {
    return utf8::lossy(p.native());
}

// The whole file, or the operating system's error.
Result<std::string> read_all(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail_os(e);
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        text.remove_prefix(std::size_t(n));
    }
    return {};
}

// Replaces `file` whole: the text goes to a fresh file beside it, reaches the disk, and is renamed over the
// target, so a crash or a full disk leaves either the old file or the new one, never a cut one. The result is
// what writing in place would give: a symbolic link keeps pointing at the file it names, which gets the text,
// and the file keeps its permission bits.
Status replace_file(const fs::path& file, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path target = file;
    if (std::error_code ec; fs::is_symlink(file, ec)) {
        if (auto real = fs::canonical(file, ec); !ec) target = std::move(real);
    }
    const fs::path dir = target.parent_path();
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter++) + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail_os(errno);
    }
    if (fd < 0) return fail_os(EEXIST);
    if (struct stat old; ::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);
    auto discard = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail_os(e);
    };
    if (auto s = write_all(fd, text); !s) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return s;
    }
    if (::fsync(fd) != 0) return discard(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail_os(e);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail_os(e);
    }
    // The rename itself must reach the disk too; a folder that cannot be synced is no failure of the write.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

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
    Settings s;
    if (auto st = decode_settings(doc::Value(*root, doc::Dialect::yaml), s); !st)
        return std::unexpected(std::move(st.error()));
    return s;
}

Result<Settings> Settings::load(const fs::path& dir) {
    const fs::path file = dir / kFileName;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return defaults();
    auto text = read_all(file);
    if (!text) return std::unexpected(std::move(text.error()).context("reading " + shown(file)));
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
    if (infisical_file) w.text("infisical_file", infisical_file->native());
    return w.str();
}

Status Settings::save(const fs::path& dir) const {
    // An empty data directory (`TARNWELL_HOME` set but empty) is the working folder, which exists.
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(Error::os(ec));
    }
    return replace_file(dir / kFileName, to_yaml());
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
    return projects_dir ? *projects_dir : dir / "projects";
}

}  // namespace tarnwell::config
