// Kept files: applying parsed artifact rules to folders. A job's files are copied from its checkout
// into its artifact folder (`collect`), a later job gets them back into its own checkout (`restore`),
// and a recorded path is turned into a file to download (`resolve`).
//
// Every function here is synchronous, holds no shared state and answers failures as plain texts (the
// Error's message); none reports to a log or a store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifacts/artifacts.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace tarnwell::artifacts {

// The regular files below a folder (the folder itself excluded), sorted component by component. Folders
// are walked, symbolic links and other entries ignored (links are never followed); a folder or entry that
// cannot be read is skipped silently. A missing folder lists nothing.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& folder);

// Copies a file's contents and its owner's permission bits (group and others get none: kept files are in the
// data directory, private to its owner), creating the destination's folder with its parents (0700) and
// replacing a file already there; answers the number of bytes copied. A source that is a
// symbolic link is refused ("Too many levels of symbolic links (os error 40)"); a link in the destination's
// place is replaced, not written through.
Result<std::uint64_t> copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// One kept file as the store records it: its path below the artifact folder (invalid UTF-8 replaced) and
// its size in bytes.
using Kept = std::pair<std::string, std::int64_t>;

// What `collect` did: the files kept, and for each file left out the reason (see `refusal`).
struct Collected {
    std::vector<Kept> kept;
    std::vector<std::string> refused;
};

// Copies the files that the rules select in the checkout into the artifact folder. A rule's start (the part
// of its pattern before any glob) is reached without following a link: one on its way, or the start itself
// being a link, selects nothing, so a committed "dist -> /elsewhere" keeps nothing from outside. A file whose
// kept path holds one of `secrets` or a hidden character is neither copied nor recorded, only told in
// `refused`. The kept files are sorted by path with one record per path: when two rules copy different files
// to one place, the copy made last is the one on disk and its size is recorded. Errors: a rule's parse error,
// or "saving {path}: {error}"; files copied before an error stay in the artifact folder.
Result<Collected> collect(const std::filesystem::path& checkout, const std::filesystem::path& artifact_dir,
                          const std::vector<std::string>& rules, const secrets::Masker& secrets = {});

// Puts the files that the rule selects in an upstream job's artifact folder back into the checkout and
// answers how many. With `clean`, the rule's destination in the checkout is removed first, unless the
// destination names no folder below the checkout ("", ".", "./."): then nothing is emptied, so the checkout
// itself is never wiped. No symbolic link below the checkout is followed, on the way to a destination or at
// it: a link where a folder of the way belongs is replaced by a real folder, a link at the destination itself
// is removed (never what it points to), a link or file in a file's place is replaced by the file. A file put
// back is made as a checkout makes one: readable (and executable, when the kept file is) by everyone, less the
// umask. A regular file where
// a folder belongs is not replaced: "Not a directory (os error 20)". Errors: the rule's parse error,
// "restoring into {checkout}: {error}" when the checkout cannot be opened, "emptying {destination}: {error}",
// "restoring {path}: {error}".
Result<std::size_t> restore(const std::filesystem::path& artifact_dir, const std::filesystem::path& checkout,
                            std::string_view rule, bool clean);

// The kept file a recorded path names: the artifact folder joined with the path, when the path stays
// inside the folder (no "..", no leading "/") and names a regular file (a link to one counts).
std::optional<std::filesystem::path> resolve(const std::filesystem::path& artifact_dir, std::string_view path);

// A kept file that arrives over the network, written piece by piece as it comes (incoming.cpp). A file cut
// short must not stay where a later job's restore would take it for a kept file: it is removed unless
// `keep` succeeds, also when the Incoming is let go first. Blocking like the rest.
class Incoming {
public:
    // Why `create` made no file: `path_fault` when the path cannot be a file there (a folder in the file's
    // place, a file where one of its folders belongs), otherwise the machine failed.
    struct Refused {
        Error error;
        bool path_fault = false;
    };

    Incoming() = default;
    Incoming(Incoming&& o) noexcept;
    // Discards the file this one was writing.
    Incoming& operator=(Incoming&& o) noexcept;
    ~Incoming();

    // Makes the file at `dest`, private to the owner like everything in the data directory (missing folders
    // 0700, the file 0600), emptying a file already there.
    static std::expected<Incoming, Refused> create(std::filesystem::path dest);
    // Appends `data`; on failure part of it may have been written, and the caller discards the file.
    Status write(std::string_view data);
    // The bytes written so far.
    std::int64_t size() const { return size_; }
    // Closes the file and keeps it; a close that fails removes it.
    Status keep();
    // Closes the file and removes it.
    void discard();

private:
    std::filesystem::path dest_;  // empty once kept or discarded
    files::Fd fd_;
    std::int64_t size_ = 0;
};

}  // namespace tarnwell::artifacts
