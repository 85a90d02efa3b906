#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarnwell::files {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Every entry below a folder, never following a link, in path order: "name/" for a folder, "name->target" for
// a link, "name=content" for a file.
std::string listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
        fs::path here = stack.back();
        stack.pop_back();
        for (const auto& e : fs::directory_iterator(here)) {
            const auto rel = e.path().lexically_relative(dir).generic_string();
            if (e.is_symlink()) {
                out.push_back(rel + "->" + fs::read_symlink(e.path()).string());
            } else if (e.is_directory()) {
                out.push_back(rel + "/");
                stack.push_back(e.path());
            } else {
                out.push_back(rel + "=" + read_file(e.path()));
            }
        }
    }
    std::ranges::sort(out);
    std::string text;
    for (const auto& s : out)
        text += (text.empty() ? "" : " ") + s;
    return text;
}

// A root to work beneath and a folder outside it that no operation may touch.
struct Layout {
    TempDir t;
    Layout() {
        t.write("outside/precious", "p");
        t.write("outside/inner/deep", "d");
        fs::create_directories(t / "root");
    }
    fs::path root() const { return t / "root"; }
    std::string outside() const { return listing(t / "outside"); }
    Fd open_root() const {
        auto fd = open_folder(root());
        if (!fd) throw std::runtime_error(fd.error().text());
        return std::move(*fd);
    }
};

const std::string kOutside = "inner/ inner/deep=d precious=p";

TEST(Files, MakeFolderReplacesWhatIsInTheWayAndNeverLeavesTheRoot) {
    struct Case {
        std::string name;
        void (*lay)(const Layout&);
        std::string below;
        Others others;
        std::string want;  // "ok: <listing of root>" or "error: <text>"
    };
    const Case cases[] = {
        {"missing folders are made", [](const Layout&) {}, "a/b", Others::refuse, "ok: a/ a/b/"},
        {"real folders stay as they are", [](const Layout& l) { l.t.write("root/a/keep", "k"); }, "./a//b/",
         Others::refuse, "ok: a/ a/b/ a/keep=k"},
        {"a link on the way is replaced", [](const Layout& l) { fs::create_symlink("../outside", l.root() / "a"); },
         "a/b", Others::refuse, "ok: a/ a/b/"},
        {"a link at the end is replaced",
         [](const Layout& l) {
             fs::create_directories(l.root() / "a");
             fs::create_symlink("../../outside", l.root() / "a/b");
         },
         "a/b", Others::refuse, "ok: a/ a/b/"},
        {"a link to a folder inside is replaced as well",
         [](const Layout& l) {
             fs::create_directories(l.root() / "real");
             fs::create_symlink("real", l.root() / "a");
         },
         "a", Others::refuse, "ok: a/ real/"},
        {"a dangling link is replaced", [](const Layout& l) { fs::create_symlink("../nowhere", l.root() / "a"); }, "a",
         Others::refuse, "ok: a/"},
        {"a file is refused", [](const Layout& l) { l.t.write("root/a", "f"); }, "a/b", Others::refuse,
         "error: Not a directory (os error 20)"},
        {"a file is replaced when asked", [](const Layout& l) { l.t.write("root/a", "f"); }, "a/b", Others::replace,
         "ok: a/ a/b/"},
        {"the way out is refused", [](const Layout&) {}, "a/../../outside", Others::replace,
         "error: Invalid argument (os error 22)"},
        {"an absolute path is refused", [](const Layout&) {}, "/tmp", Others::replace,
         "error: Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        c.lay(l);
        auto root = l.open_root();
        auto made = make_folder(root.get(), c.below, c.others);
        std::string got = made ? "ok: " + listing(l.root()) : "error: " + made.error().text();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(l.outside(), kOutside);
        if (!made) continue;
        // The answer is the folder itself: a file made through it lands at the path.
        ::close(::openat(made->get(), "marker", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(l.root() / c.below / "marker")));
    }
}

TEST(Files, OpenFolderAtChangesNothing) {
    Layout l;
    l.t.write("root/a/b/file", "f");
    fs::create_symlink("../outside", l.root() / "link");
    fs::create_symlink("b", l.root() / "a/inner-link");
    const std::string before = listing(l.root());
    struct Case {
        std::string below;
        std::string want;
    };
    const Case cases[] = {
        {"a/b", "ok"},
        {"", "ok"},
        {"./a/./b", "ok"},
        {"link", "error: Not a directory (os error 20)"},
        {"link/inner", "error: Not a directory (os error 20)"},
        {"a/inner-link", "error: Not a directory (os error 20)"},
        {"a/b/file", "error: Not a directory (os error 20)"},
        {"a/missing", "error: No such file or directory (os error 2)"},
        {"a/..", "error: Invalid argument (os error 22)"},
    };
    auto root = l.open_root();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below);
        auto fd = open_folder_at(root.get(), c.below);
        EXPECT_EQ(fd ? std::string("ok") : "error: " + fd.error().text(), c.want);
    }
    EXPECT_EQ(listing(l.root()), before);
}

TEST(Files, RemoveTakesLinksAwayAndNeverWhatTheyPointTo) {
    Layout l;
    l.t.write("root/tree/a/b/file", "f");
    l.t.write("root/tree/top", "t");
    l.t.write("root/other", "o");
    fs::create_symlink("../../outside", l.root() / "tree/to-outside");
    fs::create_symlink("../../../outside/precious", l.root() / "tree/a/to-file");
    fs::create_symlink("../outside", l.root() / "link");
    auto root = l.open_root();
    struct Case {
        std::string name;
        std::string want;  // what is left in the root
    };
    const Case cases[] = {
        {"link",
         "other=o tree/ tree/a/ tree/a/b/ tree/a/b/file=f tree/a/to-file->../../../outside/precious "
         "tree/to-outside->../../outside tree/top=t"},
        {"tree", "other=o"},
        {"missing", "other=o"},
        {"other", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto removed = remove(root.get(), c.name);
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_EQ(listing(l.root()), c.want);
        EXPECT_EQ(l.outside(), kOutside);
    }
}

TEST(Files, PathsThatStayInside) {
    struct Case {
        std::string path;
        bool inside;
        bool itself;
    };
    const Case cases[] = {
        {"a/b", true, false},   {"./a", true, false},  {"", true, true},
        {".", true, true},      {"././/", true, true}, {"a/..", false, false},
        {"../a", false, false}, {"/a", false, false},  {"a/..b", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(stays_inside(c.path), c.inside);
        EXPECT_EQ(names_itself(c.path), c.itself);
    }
}

}  // namespace
}  // namespace tarnwell::files
