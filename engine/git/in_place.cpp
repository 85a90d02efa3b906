#include "git/in_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "git/git.hpp"

namespace tarnwell::git {

namespace {

namespace fs = std::filesystem;

// A commit object is a few hundred bytes; anything near these sizes is left to git.
constexpr std::size_t kMaxStored = 1u << 20;
constexpr std::size_t kMaxCommit = 1u << 20;

// The small file at `path`, read whole; none when it is not a regular file (a link is not followed), is larger
// than `cap` or cannot be read.
std::optional<std::string> small_file(const fs::path& path, std::size_t cap) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > cap)
        return std::nullopt;
    auto out = files::read_to_end(fd.get());
    if (!out || out->size() > cap) return std::nullopt;
    return std::move(*out);
}

// Beyond plain_branch_name's characters, the rules of git's ref names that such a name can still break: no
// component begins with "." or ends with ".lock", and the name does not end with ".". git would refuse it.
bool git_takes(std::string_view branch) {
    if (branch.ends_with('.')) return false;
    std::size_t at = 0;
    while (at <= branch.size()) {
        auto slash = branch.find('/', at);
        std::string_view part =
            branch.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return true;
}

// The inflated loose object, header and all; none unless the stream ends within the cap.
std::optional<std::string> inflated(const std::string& stored) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out(std::min<std::size_t>(kMaxCommit + 64, std::max<std::size_t>(stored.size() * 4, 1024)), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
    z.avail_in = static_cast<uInt>(stored.size());
    int r = Z_OK;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK || z.avail_out != 0 || out.size() >= kMaxCommit + 64) break;
        out.resize(std::min<std::size_t>(out.size() * 2, kMaxCommit + 64));
    }
    const std::size_t size = z.total_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END) return std::nullopt;
    out.resize(size);
    return out;
}

// git's white space in commit texts: blank, tab, line feed, carriage return.
bool git_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The next line of `rest` with its line feed (the rest when none is left), taken off `rest`.
std::string_view take_line(std::string_view& rest) {
    const auto nl = rest.find('\n');
    const std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
    std::string_view line = rest.substr(0, n);
    rest.remove_prefix(n);
    return line;
}

std::string_view without_end_space(std::string_view line) {
    while (!line.empty() && git_space(line.back()))
        line.remove_suffix(1);
    return line;
}

// %s: the blank lines at the message's start skipped, then the lines up to the next blank one, each without
// its trailing white space, joined by one blank.
std::string subject_of(std::string_view message) {
    std::string_view rest = message;
    while (!rest.empty()) {
        std::string_view peek = rest;
        if (!without_end_space(take_line(peek)).empty()) break;
        rest = peek;
    }
    std::string subject;
    bool first = true;
    while (!rest.empty()) {
        std::string_view line = without_end_space(take_line(rest));
        if (line.empty()) break;
        if (!first) subject += ' ';
        subject.append(line);
        first = false;
    }
    return subject;
}

// %an of an "author" header's value: what stands before its "<", without the white space before that; empty
// when there is no "<", or no ">" after it.
std::string_view author_name(std::string_view ident) {
    const auto lt = ident.find('<');
    if (lt == std::string_view::npos || ident.find('>', lt + 1) == std::string_view::npos) return {};
    return without_end_space(ident.substr(0, lt));
}

// A ref name under "refs/" in the plainest form git writes: letters, digits and "-._/" only, no empty
// component, none that git refuses.
bool plain_ref_name(std::string_view name) {
    if (!name.starts_with("refs/") || name.ends_with('/') || name.find("//") != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return false;
    const bool chars = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '/';
    });
    return chars && git_takes(name);
}

// A packed-refs file is as large as a repository has refs; one far beyond any local origin's is left to git.
constexpr std::size_t kMaxPackedRefs = 64u << 20;

// Adds the fetched refs among the loose ref files beneath `dir` (whose ref name is `prefix`, ending in "/");
// false for anything git might read otherwise.
bool add_loose(const fs::path& dir, const std::string& prefix, FetchedRefs& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const fs::directory_entry& entry = *it;
        const std::string name = prefix + entry.path().filename().string();
        const auto st = entry.symlink_status(ec);
        if (ec) return false;
        if (fs::is_directory(st)) {
            if (!add_loose(entry.path(), name + "/", out)) return false;
            continue;
        }
        if (!fs::is_regular_file(st) || !plain_ref_name(name)) return false;
        if (!fetched_ref(name)) continue;
        auto value = small_file(entry.path(), 128);
        if (!value || value->empty() || value->back() != '\n') return false;
        value->pop_back();
        if (!full_commit_id(*value)) return false;
        out[name] = std::move(*value);
    }
    return !ec;
}

// Adds the fetched refs of a packed-refs file's text: an optional "# pack-refs with:" header, then lines of
// "<id> <name>", each optionally followed by a "^<id>" line of its peeled value.
bool add_packed(std::string_view text, FetchedRefs& out) {
    bool first = true, after_ref = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) return false;
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (first && line.starts_with("# pack-refs with:")) {
            first = false;
            continue;
        }
        first = false;
        if (line.starts_with('^')) {
            if (!after_ref || !full_commit_id(line.substr(1))) return false;
            after_ref = false;
            continue;
        }
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos || !full_commit_id(line.substr(0, blank))) return false;
        const std::string_view name = line.substr(blank + 1);
        if (!plain_ref_name(name)) return false;
        // A loose file of the same name, read before, wins.
        if (fetched_ref(name)) out.emplace(std::string(name), std::string(line.substr(0, blank)));
        after_ref = true;
    }
    return true;
}

}  // namespace

bool fetched_ref(std::string_view name) {
    constexpr std::string_view heads = "refs/heads/", pulls = "refs/pull/", head = "/head";
    if (name.starts_with(heads)) return name.size() > heads.size();
    return name.starts_with(pulls) && name.ends_with(head) && name.size() > pulls.size() + head.size();
}

std::optional<FetchedRefs> fetched_refs_in_place(const fs::path& repo) {
    FetchedRefs refs;
    if (!add_loose(repo / "refs" / "heads", "refs/heads/", refs) ||
        !add_loose(repo / "refs" / "pull", "refs/pull/", refs))
        return std::nullopt;
    files::Fd fd(::open((repo / "packed-refs").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return refs;
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxPackedRefs)
        return std::nullopt;
    auto packed = files::read_to_end(fd.get());
    if (!packed || !add_packed(*packed, refs)) return std::nullopt;
    return refs;
}

std::optional<std::string> shown_from_object(std::string_view sha, std::string_view object) {
    // "commit <size>" and a NUL, then exactly that many bytes.
    const auto nul = object.find('\0');
    if (nul == std::string_view::npos || !object.starts_with("commit ")) return std::nullopt;
    std::size_t size = 0;
    const char* digits = object.data() + 7;
    const char* end = object.data() + nul;
    if (auto [at, ec] = std::from_chars(digits, end, size); ec != std::errc() || at != end || digits == end)
        return std::nullopt;
    const std::string_view body = object.substr(nul + 1);
    // git reads the texts as C strings; a NUL among them is left to it.
    if (body.size() != size || body.find('\0') != std::string_view::npos) return std::nullopt;

    // The headers end at the first empty line; the last "author" header counts. A message in an encoding of
    // its own would be converted by git.
    std::string_view rest = body, author;
    bool ended = false;
    while (!rest.empty()) {
        std::string_view line = take_line(rest);
        if (!line.ends_with('\n')) return std::nullopt;  // headers without a line feed after the last
        line.remove_suffix(1);
        if (line.empty()) {
            ended = true;
            break;
        }
        if (line.starts_with("encoding ")) return std::nullopt;
        if (line.starts_with("author ")) author = line.substr(7);
    }
    std::string out(sha);
    out += '\n';
    out += ended ? subject_of(rest) : std::string();
    out += '\n';
    out += author_name(author);
    out += '\n';
    return out;
}

std::optional<std::string> shown_in_place(const fs::path& repo, std::string_view branch) {
    if (!git_takes(branch)) return std::nullopt;
    auto ref = small_file(repo / "refs" / "heads" / fs::path(branch), 64);
    if (!ref || ref->size() != 41 || ref->back() != '\n') return std::nullopt;
    const std::string sha = ref->substr(0, 40);
    if (!full_commit_id(sha)) return std::nullopt;
    auto stored = small_file(repo / "objects" / sha.substr(0, 2) / sha.substr(2), kMaxStored);
    if (!stored) return std::nullopt;
    auto object = inflated(*stored);
    if (!object) return std::nullopt;
    return shown_from_object(sha, *object);
}

}  // namespace tarnwell::git
