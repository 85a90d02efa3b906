// Artifact rules: "pattern => destination" texts that say which files of a checkout a job keeps
// and which kept files a later job gets back. This is the rule alone; applying rules to folders is
// done by the kept-file operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/glob.hpp"
#include "secrets/masker.hpp"

namespace tarnwell::artifacts {

struct Rule {
    // The pattern's leading components that hold no glob character, read as the glob reads them ("\c" is
    // c, so "dist\-x/*.zip" has the base "dist-x"); the whole pattern, as written, when no component holds one.
    std::filesystem::path base;
    // Where matched files go, relative to the target root; "." when the rule names none.
    std::filesystem::path destination;
    // A glob of the whole pattern, present only when some component holds '*', '?', '[' or '{'. It is
    // matched against a file's path relative to the root the rule is applied to.
    std::optional<Glob> matcher;

    // A leading "+:" or "?:" on the pattern is ignored. Errors (the error's message):
    //   "artifact rule '<rule>' names nothing"
    //   "artifact destination '<text>' must stay inside its folder (no .., no leading /)"
    //   "artifact pattern '<text>' must stay inside its folder (no .., no leading /)", also for a ".." that
    //       the glob reads in the base ("\.\./*")
    //   "artifact rule '<rule>': <glob error>"
    static Result<Rule> parse(std::string_view text);

    // The files below `root` that the rule selects, each paired with its destination path relative to the
    // target root (kept.cpp). A missing start gives nothing.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> matches(
        const std::filesystem::path& root) const;
};

// The trimmed text as a relative path, or the error "<what> '<text>' must stay inside its folder
// (no .., no leading /)" for a leading "/" or a ".." component anywhere. Empty components are
// dropped; "." components stay; an empty text gives the empty path.
Result<std::filesystem::path> relative(std::string_view text, std::string_view what);

// Whether a kept path holds a character of Unicode category Cc (controls: a NUL cuts the path short in
// every C call, a line feed breaks a header) or Cf (format characters: U+202E shows "txt.exe" as
// "exe.txt", a zero width hides itself). An ill-formed sequence counts as neither.
bool has_hidden_char(std::string_view path);
// The path with each such character written as "<U+XXXX>", so a log line shows what the name holds.
std::string shown(std::string_view path);
// Why a file of this path is not kept, as the job's log tells it: its path holds one of the secret values
// (told with the value masked) or a hidden character (told with it shown). None for a path that may be kept.
std::optional<std::string> refusal(std::string_view path, const secrets::Masker& secrets);

}  // namespace tarnwell::artifacts

#include "artifacts/kept.hpp"
