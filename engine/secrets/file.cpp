// The secrets file: a JSON object from account to plain value, replacing the keychain entirely.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "secrets/detail.hpp"
#include "secrets/secrets.hpp"

namespace tarnwell::secrets {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::string> read_all(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail_os(errno);
    std::string out;
    char buf[8192];
    for (;;) {
        auto n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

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

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> secrets_file() {
    const char* v = ::getenv("TARNWELL_SECRETS_FILE");
    if (!v) return std::nullopt;
    return std::filesystem::path(v);
}

namespace detail {

Result<std::map<std::string, std::string>> read_file_strict(const std::filesystem::path& path) {
    auto text = read_all(path);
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
    auto text = read_all(path);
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
    auto temp = path;
    temp.replace_extension("tmp");
    // A target named "x.tmp" must not be its own temporary file.
    if (temp == path) temp += ".tmp";

    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : entries)
        doc[k] = v;
    auto text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

    // A leftover temporary file would keep its old mode (and could be a link placed there): remove it and
    // create a fresh one that nobody else can have open.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return fail_os(errno);
    auto fail_removing = [&](Error e) {
        ::close(f.fd);
        f.fd = -1;
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    // The umask may take bits away; the file is exactly owner read and write.
    if (::fchmod(f.fd, 0600) != 0) return fail_removing(Error::os(errno));
    if (auto w = write_all(f.fd, text); !w) return fail_removing(std::move(w.error()));
    if (::fsync(f.fd) != 0) return fail_removing(Error::os(errno));
    int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail_os(e);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail_os(e);
    }
    // The rename itself reaches the disk with the folder.
    auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

}  // namespace tarnwell::secrets
