#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifacts/artifacts.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// A checkout with files at several depths, a symbolic link to a file and one to a folder.
void fill_checkout(const TempDir& t) {
    t.write("work/dist/a.zip", "aaa");
    t.write("work/dist/b.txt", "bb");
    t.write("work/dist/sub/c.zip", "cccc");
    t.write("work/top.txt", "top");
    t.write("work/folder/x", "x");
    t.write("work/folder/y/z", "zz");
    t.write("work/one/f.txt", "111");
    t.write("work/two/f.txt", "22222");
    fs::create_symlink("a.zip", t / "work/dist/link.zip");
    fs::create_symlink("../top.txt", t / "work/folder/lnk");
    fs::create_symlink("../dist", t / "work/folder/dirlink");
}

std::string describe(const Result<std::vector<Kept>>& r) {
    if (!r) return "error: " + r.error().text();
    std::string out;
    for (const auto& [path, size] : *r)
        out += (out.empty() ? "" : " ") + path + ":" + std::to_string(size);
    return out;
}

// The files below a folder as "path=content" texts relative to it, in path order.
std::string tree(const fs::path& dir) {
    std::string out;
    for (const auto& f : files_under(dir)) {
        out += (out.empty() ? "" : " ") + f.lexically_relative(dir).generic_string() + "=" + read_file(f);
    }
    return out;
}

TEST(Collect, KeepsWhatTheRulesSelect) {
    struct Case {
        std::vector<std::string> rules;
        std::string want;
    };
    const Case cases[] = {
        {{"dist/*.zip => out"}, "out/a.zip:3"},
        {{"dist/**/*.zip => out"}, "out/a.zip:3 out/sub/c.zip:4"},
        {{"top.txt"}, "./top.txt:3"},
        {{"dist/a.zip => bin"}, "bin/a.zip:3"},
        {{"folder => f"}, "f/x:1 f/y/z:2"},
        {{"*.txt => "}, "top.txt:3"},
        {{"missing => m", "dist/nothing*"}, ""},
        {{"top.txt => o", "+: top.txt => o"}, "o/top.txt:3"},
        // Two different files to one place: one row, with the size of the copy that is on disk.
        {{"one/f.txt => o", "two/f.txt => o"}, "o/f.txt:5"},
        {{"two/f.txt => o", "one/f.txt => o"}, "o/f.txt:3"},
        {{"top.txt", "../x"}, "error: artifact pattern '../x' must stay inside its folder (no .., no leading /)"},
        {{"top.txt => o", "folder => o/top.txt"}, "error: saving o/top.txt/x: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules.front());
        TempDir t;
        fill_checkout(t);
        auto got = collect(t / "work", t / "kept", c.rules);
        EXPECT_EQ(describe(got), c.want);
        if (!got) continue;
        // Every record is a file below the artifact folder with the recorded size.
        for (const auto& [path, size] : *got) {
            auto full = resolve(t / "kept", path);
            ASSERT_TRUE(full) << path;
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(*full)), size);
        }
    }
}

// Kept files are in the data directory, for its owner alone: the owner's bits are kept (a tool stays
// executable) and the rest dropped. Put back in a checkout, a file is as a checkout makes it.
TEST(Collect, KeepsTheOwnersPermissionBitsAndNoLinks) {
    const mode_t umask_was = ::umask(022);
    TempDir t;
    fill_checkout(t);
    t.write("work/tool.sh", "#!/bin/sh\n");
    fs::permissions(t / "work/tool.sh", fs::perms(0750));
    fs::permissions(t / "work/folder/x", fs::perms(0664));
    auto got = collect(t / "work", t / "kept", {"tool.sh => bin", "folder => f"});
    ASSERT_OK(got);
    auto bits = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(bits(t / "kept/bin/tool.sh"), fs::perms(0700));
    EXPECT_EQ(bits(t / "kept/f/x"), fs::perms(0600));
    for (const char* folder : {"kept", "kept/bin", "kept/f", "kept/f/y"})
        EXPECT_EQ(bits(t / folder), fs::perms(0700)) << folder;
    EXPECT_EQ(tree(t / "kept"), "bin/tool.sh=#!/bin/sh\n f/x=x f/y/z=zz");

    t.write("again/bin/tool.sh", "old");
    fs::permissions(t / "again/bin/tool.sh", fs::perms(0600));
    ASSERT_OK(restore(t / "kept", t / "again", "bin/** => bin", false));
    ASSERT_OK(restore(t / "kept", t / "again", "f/** => f", false));
    EXPECT_EQ(bits(t / "again/bin/tool.sh"), fs::perms(0755));
    EXPECT_EQ(bits(t / "again/f/x"), fs::perms(0644));
    EXPECT_EQ(tree(t / "again"), "bin/tool.sh=#!/bin/sh\n f/x=x f/y/z=zz");
    ::umask(umask_was);
}

TEST(Restore, PutsFilesBackAndCleansOnlyARealDestination) {
    struct Case {
        std::string rule;
        bool clean;
        std::string want;  // count, then the checkout's files
    };
    const Case cases[] = {
        {"out/** => dist", false, "2 dist/a.zip=aaa dist/old=old dist/sub/c.zip=cccc keep.txt=k"},
        {"out/** => dist", true, "2 dist/a.zip=aaa dist/sub/c.zip=cccc keep.txt=k"},
        {"out/*.zip => dist", true, "1 dist/a.zip=aaa keep.txt=k"},
        {"out/sub => dist/deep", true, "1 dist/deep/c.zip=cccc dist/old=old keep.txt=k"},
        // A destination that names the checkout itself is never emptied.
        {"out/a.zip", true, "1 a.zip=aaa dist/old=old keep.txt=k"},
        {"out/a.zip => ./.", true, "1 a.zip=aaa dist/old=old keep.txt=k"},
        {"out/a.zip =>", true, "1 a.zip=aaa dist/old=old keep.txt=k"},
        {"nothing/** => dist", true, "0 keep.txt=k"},
        {"out/** => /etc", true, "artifact destination '/etc' must stay inside its folder (no .., no leading /)"},
        {"out/** => keep.txt", false, "restoring keep.txt/a.zip: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule + (c.clean ? " clean" : ""));
        TempDir t;
        t.write("kept/out/a.zip", "aaa");
        t.write("kept/out/sub/c.zip", "cccc");
        t.write("work/dist/old", "old");
        t.write("work/keep.txt", "k");
        auto n = restore(t / "kept", t / "work", c.rule, c.clean);
        const std::string got = n ? std::to_string(*n) + " " + tree(t / "work") : n.error().text();
        EXPECT_EQ(got, c.want);
    }
}

// A committed link on the way to a destination, or at it, must neither take kept files out of the checkout nor
// let `clean` empty a folder outside it.
TEST(Restore, NeverWritesOrEmptiesThroughALink) {
    struct Case {
        std::string rule;
        bool clean;
        std::string link, to;  // a link in the checkout and where it points
        std::string want;      // count, then the checkout's files
    };
    const Case cases[] = {
        {"out/** => dist", false, "dist", "../outside", "2 dist/a.zip=aaa dist/sub/c.zip=cccc keep.txt=k"},
        {"out/** => dist", true, "dist", "../outside", "2 dist/a.zip=aaa dist/sub/c.zip=cccc keep.txt=k"},
        {"out/** => dist/sub", true, "dist", "../outside", "2 dist/sub/a.zip=aaa dist/sub/sub/c.zip=cccc keep.txt=k"},
        {"out/sub => a/b/c", false, "a", ".", "1 a/b/c/c.zip=cccc keep.txt=k"},
        {"out/sub => a/b/c", true, "a", "../outside", "1 a/b/c/c.zip=cccc keep.txt=k"},
        // A link in a file's place is replaced by the file, not written through.
        {"out/*.zip => dist", false, "dist/a.zip", "../../outside/precious", "1 dist/a.zip=aaa keep.txt=k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule + (c.clean ? " clean" : ""));
        TempDir t;
        t.write("kept/out/a.zip", "aaa");
        t.write("kept/out/sub/c.zip", "cccc");
        t.write("work/keep.txt", "k");
        t.write("outside/precious", "p");
        t.write("outside/sub/keep", "s");
        fs::create_directories((t / "work" / c.link).parent_path());
        fs::create_symlink(c.to, t / "work" / c.link);
        auto n = restore(t / "kept", t / "work", c.rule, c.clean);
        const std::string got = n ? std::to_string(*n) + " " + tree(t / "work") : n.error().text();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(tree(t / "outside"), "precious=p sub/keep=s");
    }
}

TEST(Collect, NeverReadsThroughALink) {
    TempDir t;
    fill_checkout(t);
    t.write("outside/id_key", "secret");
    fs::create_symlink("../outside", t / "work/keys");
    fs::create_symlink("../outside/id_key", t / "work/key.txt");
    for (const std::string rule :
         {"keys => k", "keys/id_key => k", "keys/* => k", "key.txt => k", "*.txt => k", "dist/link.zip => k"}) {
        SCOPED_TRACE(rule);
        TempDir kept;
        auto got = collect(t / "work", kept.path(), {rule});
        EXPECT_EQ(describe(got), rule == "*.txt => k" ? "k/top.txt:3" : "");
    }
}

TEST(Resolve, RefusesPathsOutsideTheFolderAndFolders) {
    TempDir t;
    t.write("kept/out/a.zip", "aaa");
    t.write("secret.txt", "s");
    fs::create_symlink("a.zip", t / "kept/out/link.zip");
    struct Case {
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {"out/a.zip", true},
        {"./out/a.zip", true},
        {" out//a.zip ", true},
        {"out/link.zip", true},
        {"out", false},
        {"", false},
        {"out/missing", false},
        {"../secret.txt", false},
        {"out/../../secret.txt", false},
        {"/etc/passwd", false},
        {"out/../out/a.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = resolve(t / "kept", c.path);
        EXPECT_EQ(got.has_value(), c.found);
        if (got) {
            EXPECT_EQ(read_file(*got), "aaa");
        }
    }
}

}  // namespace
}  // namespace tarnwell::artifacts
