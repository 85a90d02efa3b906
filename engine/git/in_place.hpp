// Reading a branch's head from a mirror's own files, without a git run, where the files are in git's plainest
// form; the git module's callers never see the difference.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::git {

// The bytes that `git show --no-patch --format=%H%n%s%n%an refs/heads/<branch>^{commit} --` prints in the
// bare repository `repo`, when the branch is a loose ref holding a SHA-1 id and that id a loose commit object
// without an "encoding" header; none whenever anything is otherwise (a packed ref or object, a symbolic ref,
// a tag, a name git would refuse, an unreadable or odd file), and the caller asks git instead.
std::optional<std::string> shown_in_place(const std::filesystem::path& repo, std::string_view branch);

// The same bytes for the commit `sha` from its object as stored, inflated ("commit", its size, a NUL, then the
// commit itself); none for anything git would read another way (an "encoding" header, a NUL in the commit, a
// size that does not match, headers that do not end in a line feed, an object that is no commit).
std::optional<std::string> shown_from_object(std::string_view sha, std::string_view object);

// What a mirror's fetch takes of a repository's refs: every branch ("refs/heads/...") and pull-request head
// ("refs/pull/.../head"), by full name, with the id it holds.
using FetchedRefs = std::map<std::string, std::string>;

// Whether a full ref name is one the mirror's fetch takes, under the same name.
bool fetched_ref(std::string_view name);

// The fetched refs of the repository in the folder `repo` (a bare one, or a work tree's ".git" folder), read
// from its loose ref files and its packed-refs file; none whenever git could read them otherwise than these
// plain forms show: a symbolic ref, a link, a ref being written (a ".lock" file), a name with characters
// beyond letters, digits and "-._/" or that git would refuse, a value that is not a full commit id, a packed-refs
// file in another format, or a folder that cannot be read. The caller then asks git.
std::optional<FetchedRefs> fetched_refs_in_place(const std::filesystem::path& repo);

// Standard output as `git::run` answers it: lossy UTF-8, trailing white space removed.
std::string output_text(std::string_view bytes);

}  // namespace tarnwell::git
