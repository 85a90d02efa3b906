/*
 * Runs the file helpers on real temporary folders, with links laid where they could lead an
 * operation astray. Many tests lay out a tree, run one operation and compare the whole tree as a
 * single string from listing, so a leftover file fails the test as a wrong one does. Layout adds a
 * folder beside the root that must come out unchanged. FileSizeLimit and Umask change state of the
 * whole process, so they live in inner blocks that end before the results are checked. The
 * expected error texts carry Linux's error numbers.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ok.hpp"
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
    // An explicit stack takes the place of recursion; the order of visits does not matter, as the
    // entries are sorted at the end.
    while (!stack.empty()) {
        fs::path here = stack.back();
        stack.pop_back();
        for (const auto& e : fs::directory_iterator(here)) {
            const auto rel = e.path().lexically_relative(dir).generic_string();
            // The link test has to come first: is_directory() follows links, so a link to a folder
            // would be shown as a folder and then entered.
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
    // directory_iterator promises no order, so the entries are sorted to make the text comparable.
    // A folder comes before its contents, as "inner/" is a prefix of "inner/deep=d".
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
    // Throws where a test would assert, because gtest's fatal assertions work only in functions
    // that return void. The descriptor is moved out to the caller.
    Fd open_root() const {
        auto fd = open_folder(root());
        if (!fd) throw std::runtime_error(fd.error().text());
        return std::move(*fd);
    }
};

// The listing of the outside folder just as Layout's constructor lays it; the two have to change
// together.
const std::string kOutside = "inner/ inner/deep=d precious=p";

TEST(Files, MakeFolderReplacesWhatIsInTheWayAndNeverLeavesTheRoot) {
    struct Case {
        std::string name;
        // A plain function pointer is enough, since these lambdas capture nothing. It prepares the
        // row's fresh Layout before the root is opened.
        void (*lay)(const Layout&);
        std::string below;
        Others others;
        std::string want;  // "ok: <listing of root>" or "error: <text>"
    };
    // Links are replaced even under Others::refuse; what the flag decides here is the fate of a
    // plain file in the way. A ".." or an absolute path is EINVAL even under Others::replace.
    // "./a//b/" shows that "." and empty components are passed over.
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
        // Each row gets its own tree, so links and folders made by one cannot help or hinder the
        // next.
        Layout l;
        c.lay(l);
        auto root = l.open_root();
        auto made = make_folder(root.get(), c.below, c.others);
        // Folds success and failure into one string, so a row needs a single expectation and a
        // mismatch prints either the tree or the error.
        std::string got = made ? "ok: " + listing(l.root()) : "error: " + made.error().text();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(l.outside(), kOutside);
        if (!made) continue;
        // The answer is the folder itself: a file made through it lands at the path.
        ::close(::openat(made->get(), "marker", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // symlink_status looks at the marker itself without following it. The path and the
        // returned descriptor must therefore lead to the same folder.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(l.root() / c.below / "marker")));
    }
}

// The read-only counterpart of make_folder: a link on the way is an error instead of being
// replaced, and a missing folder is not made. All rows can share one Layout for that reason, and
// the listing at the end must equal the one taken at the start.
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
    // An empty path opens the root itself. "a/inner-link" points to a folder inside the root and
    // is still refused, so it is being a link that counts, not where it leads. "a/.." would come
    // back to the root, yet any ".." here is EINVAL.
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
    // A relative target is resolved from the link's own folder: root/tree is two levels below the
    // temporary folder and root/tree/a is three, hence the extra "../" on the next line.
    fs::create_symlink("../../outside", l.root() / "tree/to-outside");
    fs::create_symlink("../../../outside/precious", l.root() / "tree/a/to-file");
    fs::create_symlink("../outside", l.root() / "link");
    auto root = l.open_root();
    struct Case {
        std::string name;
        std::string want;  // what is left in the root
    };
    // The rows run in order on one tree, so each lists what the earlier ones left and none can be
    // moved alone. "tree" goes with all its contents, including a link to an outside folder and a
    // link to an outside file. "missing" succeeds and changes nothing.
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
        ASSERT_OK(removed);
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
    // "a/.." is not inside although it would end where it began, while "a/..b" is, because "..b"
    // is just a name. A path names itself when it is empty or has nothing but "." and slashes in
    // it; an absolute path does neither.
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

// Caps the size of files this process writes, as a full disk would, for one scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // A write beyond the limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored the write fails with EFBIG instead, which is the error the tests look
        // for.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved_;
        // Only the soft limit goes down. An ordinary process cannot raise a lowered hard limit
        // again, so the destructor could not restore it.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit is lifted before the handler comes back, so there is no moment when a long write
    // could meet the low limit with the signal active.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    void (*old_handler_)(int) = nullptr;
};

// Sets the process's umask for one scope.
class Umask {
public:
    // umask() sets the new mask and returns the old one in the same call, as there is no way to
    // read the mask without setting it.
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t saved_;
};

// A file "old" under the layout's root with the given permission bits.
void old_file(const Layout& l, const char* name, mode_t bits) {
    // The bits are set after the file is written, so they hold whatever umask is in force.
    fs::permissions(l.t.write(std::string("root/") + name, "old"), fs::perms(bits));
}

// stat follows links, so a link gives the bits of the file it leads to, and 0 stands for nothing
// found. The mask 07777 keeps the setuid, setgid and sticky bits, so that a stray one would show
// up.
unsigned bits_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(Files, ReadAllGivesTheWholeFileOrTheSystemError) {
    TempDir t;
    // The NUL put in the middle shows that the length comes from the bytes read and not from a
    // terminator; a text cut at 20000 would fail.
    std::string big(40000, 'x');
    big[20000] = '\0';
    t.write("big", big);
    t.write("empty", "");
    t.write("real", "through");
    fs::create_symlink("real", t / "link");
    fs::create_directory(t / "folder");
    struct Case {
        std::string name;
        std::string want;  // the text, or "error: <text>"
    };
    // On Linux a folder can be opened for reading and only the read itself fails, with EISDIR, so
    // that row covers an error after a successful open.
    const Case cases[] = {
        {"big", big},
        {"empty", ""},
        {"link", "through"},
        {"missing", "error: No such file or directory (os error 2)"},
        {"folder", "error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_all(t / c.name);
        EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want);
    }
}

TEST(Files, WriteAllGoesOnAfterAShortWrite) {
    TempDir t;
    struct Case {
        std::string name;
        fs::path target;
        rlim_t limit;       // on the file size; 0 for none
        std::string error;  // empty for success
        std::uintmax_t size;
    };
    const std::string data(10000, 'd');
    // With the limit at 4096 the first write takes 4096 of the 10000 bytes, and the next, for the
    // remaining 5904, starts at the limit and fails with EFBIG. What was written stays in the
    // file: nothing is rolled back. /dev/full answers each write with ENOSPC.
    const Case cases[] = {
        {"all of it", t / "all", 0, "", data.size()},
        // The first write stops short at the limit; only the second one fails.
        {"a cut that then fails", t / "cut", 4096, "File too large (os error 27)", 4096},
        {"a full device", "/dev/full", 0, "No space left on device (os error 28)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd{::open(c.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
        ASSERT_TRUE(fd);
        Status wrote;
        {
            // The optional sets the limit only in rows that ask for one. The block ends before the
            // checks, because a test report written to a file would be held to the limit too.
            std::optional<FileSizeLimit> limit;
            if (c.limit) limit.emplace(c.limit);
            wrote = write_all(fd.get(), data);
        }
        EXPECT_EQ(wrote ? std::string() : wrote.error().text(), c.error);
        // /dev/full is a device and has no file size to ask for.
        if (c.target != "/dev/full") {
            EXPECT_EQ(fs::file_size(c.target), c.size);
        }
    }
}

TEST(Files, ReplaceFollowsLinksAndSetsTheMode) {
    struct Case {
        std::string name;
        void (*lay)(const Layout&);
        std::string target;
        // Without a mode, a file already there passes on its bits and a new one gets 0666 less the
        // umask.
        std::optional<mode_t> mode;
        // Some masks would spoil the result if the bits came from creation alone: 0600 under 0277
        // would end as 0400, and 0640 under 077 as 0600.
        mode_t umask;
        std::string error;    // empty for success
        std::string listing;  // of the root afterwards
        unsigned bits;        // of the file the target names; 0 when there is none
    };
    // The rows show how the temporary name is formed: the target's extension gives way to ".tmp",
    // so a.json goes through a.tmp and plain through plain.tmp. A target x.tmp goes through
    // x.tmp.tmp, as it would otherwise be its own temporary file. Whatever file or link stands at
    // that name is cleared first.
    const Case cases[] = {
        {"a new file gets 0666 less the umask", [](const Layout&) {}, "a.json", std::nullopt, 022, "", "a.json=new",
         0644},
        {"a mode is set whatever the umask", [](const Layout&) {}, "a.json", 0600, 0277, "", "a.json=new", 0600},
        {"an old file keeps its bits", [](const Layout& l) { old_file(l, "a.json", 0640); }, "a.json", std::nullopt,
         077, "", "a.json=new", 0640},
        {"a mode wins over the old bits", [](const Layout& l) { old_file(l, "a.json", 0644); }, "a.json", 0600, 022, "",
         "a.json=new", 0600},
        {"a link keeps pointing at its file, which is replaced",
         [](const Layout& l) {
             l.t.write("root/keep/real.json", "old");
             fs::permissions(l.root() / "keep/real.json", fs::perms(0640));
             fs::create_symlink("keep/real.json", l.root() / "a.json");
         },
         "a.json", std::nullopt, 022, "", "a.json->keep/real.json keep/ keep/real.json=new", 0640},
        {"a link that leads nowhere is replaced by the file",
         [](const Layout& l) { fs::create_symlink("nowhere.json", l.root() / "a.json"); }, "a.json", std::nullopt, 022,
         "", "a.json=new", 0644},
        {"a leftover temporary file is cleared",
         [](const Layout& l) {
             old_file(l, "a.json", 0600);
             old_file(l, "a.tmp", 0666);
         },
         "a.json", std::nullopt, 022, "", "a.json=new", 0600},
        {"a link at the temporary name is removed, never written through",
         [](const Layout& l) { fs::create_symlink("../outside/precious", l.root() / "a.tmp"); }, "a.json", 0600, 022,
         "", "a.json=new", 0600},
        {"a target named like a temporary file", [](const Layout& l) { old_file(l, "x.tmp.tmp", 0644); }, "x.tmp",
         std::nullopt, 022, "", "x.tmp=new", 0644},
        {"a name without an extension", [](const Layout& l) { old_file(l, "plain.tmp", 0644); }, "plain", std::nullopt,
         022, "", "plain=new", 0644},
        {"a missing folder", [](const Layout&) {}, "missing/a.json", std::nullopt, 022,
         "No such file or directory (os error 2)", "", 0},
        {"a folder at the temporary name",
         [](const Layout& l) {
             // This row must fail before the target is touched: a.json keeps its text and its
             // 0640, and the folder in the way keeps its contents.
             old_file(l, "a.json", 0640);
             l.t.write("root/a.tmp/inner", "i");
         },
         "a.json", std::nullopt, 022, "Is a directory (os error 21)", "a.json=old a.tmp/ a.tmp/inner=i", 0640},
        {"a folder at the target", [](const Layout& l) { fs::create_directories(l.root() / "a.json"); }, "a.json",
         std::nullopt, 022, "Is a directory (os error 21)", "a.json/", 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the mask is set: under 0277 a new folder would get 0500, and an ordinary
        // user could not create files in it.
        Layout l;
        Status replaced;
        {
            // The mask comes before lay, so the folder laid at a.json gets 0777 less 022, the 0755
            // its row expects, whatever mask the test run was started with.
            Umask mask(c.umask);
            c.lay(l);
            replaced = replace(l.root() / c.target, "new", c.mode);
        }
        EXPECT_EQ(replaced ? std::string() : replaced.error().text(), c.error);
        EXPECT_EQ(listing(l.root()), c.listing);
        EXPECT_EQ(bits_of(l.root() / c.target), c.bits);
        EXPECT_EQ(l.outside(), kOutside);
    }
}

// The lock file that names the admin token is made this way: it must never be readable by others, and never
// be written through a link.
TEST(Files, CreateNewMakesAFreshFileWithExactlyItsMode) {
    struct Case {
        std::string name;
        void (*lay)(const Layout&);
        std::string target;
        mode_t mode, umask;
        std::string error;    // empty for success
        std::string listing;  // of the root afterwards
        unsigned bits;        // of the file at the target; 0 when there is none or a link stands there
    };
    const auto nothing = [](const Layout&) {};
    // A file or a link at the target is EEXIST and stays as it was, even a link that leads
    // nowhere, which replace would have exchanged for a file. As in the replace test, the masks
    // 0277 and 077 would take wanted bits away if the mode were left to creation alone.
    const Case cases[] = {
        {"the mode whatever the umask", nothing, "a", 0600, 0277, "", "a=new", 0600},
        {"bits the umask would take", nothing, "a", 0640, 077, "", "a=new", 0640},
        {"a file already there stays as it was", [](const Layout& l) { old_file(l, "a", 0644); }, "a", 0600, 022,
         "File exists (os error 17)", "a=old", 0644},
        {"a link is never followed", [](const Layout& l) { fs::create_symlink("../outside/precious", l.root() / "a"); },
         "a", 0600, 022, "File exists (os error 17)", "a->../outside/precious", 0},
        {"nor one that leads nowhere", [](const Layout& l) { fs::create_symlink("nowhere", l.root() / "a"); }, "a",
         0600, 022, "File exists (os error 17)", "a->nowhere", 0},
        {"a missing folder", nothing, "missing/a", 0600, 022, "No such file or directory (os error 2)", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        c.lay(l);
        const fs::path target = l.root() / c.target;
        // Result<Fd> needs a value to start from; this failure is overwritten inside the block,
        // which exists to end the mask's scope.
        Result<Fd> made = fail_os(EINVAL);
        {
            Umask mask(c.umask);
            made = create_new(target, c.mode);
        }
        if (made) {
            EXPECT_OK(write_all(made->get(), "new"));
            // Closed by hand because the result is checked; a destructor could not report it.
            EXPECT_OK(made->close());
        }
        EXPECT_EQ(made ? std::string() : made.error().text(), c.error);
        EXPECT_EQ(listing(l.root()), c.listing);
        // bits_of follows links, so for a link to outside/precious it would give the bits of that
        // file instead of the row's 0.
        EXPECT_EQ(fs::is_symlink(target) ? 0u : bits_of(target), c.bits);
        EXPECT_EQ(l.outside(), kOutside);
    }
}

// A download is sent at the size of the file it opened, whatever happens to the path afterwards.
TEST(Files, OpenReadKeepsTheFileItOpenedAndItsSize) {
    TempDir t;
    const auto file = t.write("kept.bin", "twelve bytes");
    auto fd = open(file, O_RDONLY);
    ASSERT_OK(fd);
    // value_or turns a failed size into 0, which fails the comparison without dereferencing an
    // error.
    EXPECT_EQ(fd->size().value_or(0), 12u);
    // Removing the file takes away only its name; the open descriptor keeps the contents alive.
    // The write that follows makes a new file of 20 bytes at the same path, so a size looked up by
    // path would give 20 and not 12.
    fs::remove(file);
    t.write("kept.bin", "another, longer file");
    EXPECT_EQ(fd->size().value_or(0), 12u);
    auto rest = read_to_end(fd->get());
    ASSERT_OK(rest);
    EXPECT_EQ(*rest, "twelve bytes");

    auto missing = open(t / "missing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    // A default Fd holds no descriptor, and asking its size is an EBADF error rather than a size
    // of 0.
    EXPECT_EQ(Fd{}.size().error().text(), "Bad file descriptor (os error 9)");
}

TEST(Files, AFailedReplaceLeavesTheOldFileWhole) {
    TempDir t;
    auto file = t.write("config.yml", "old");
    Status replaced;
    {
        // The new text of 10000 bytes cannot fit under 4096, so the failure comes while it is
        // being written. The old file must still be whole then, and the listing shows that no
        // temporary file stays behind.
        FileSizeLimit limit(4096);
        replaced = replace(file, std::string(10000, 'n'));
    }
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "File too large (os error 27)");
    EXPECT_EQ(listing(t.path()), "config.yml=old");
}

// The data directory's files are made private in place: a link inside must neither be changed nor lead the
// change to what it points to, which may be any file of the user's.
TEST(Files, MakePrivateTakesOthersBitsOffAndNeverFollowsALink) {
    TempDir t;
    t.write("outside/mine.txt", "m");
    t.write("data/logs/1/2.log", "l");
    t.write("data/logs/tool", "#!/bin/sh\n");
    fs::create_directories(t / "outside/folder");
    fs::create_symlink(t / "outside/mine.txt", t / "data/logs/link");
    fs::create_symlink(t / "outside/folder", t / "data/logs/dirlink");
    // The modes are set outright so that the expectations below do not depend on the umask of the
    // test run.
    for (const char* p : {"outside/mine.txt", "data/logs/1/2.log"})
        fs::permissions(t / p, fs::perms(0644));
    fs::permissions(t / "data/logs/tool", fs::perms(0755));
    for (const char* p : {"outside/folder", "data/logs", "data/logs/1"})
        fs::permissions(t / p, fs::perms(0755));
    ASSERT_OK(make_private(t / "data/logs"));
    // A path that does not exist is a success, as there is nothing to make private.
    ASSERT_OK(make_private(t / "data/nothing"));
    // symlink_status reads the entry itself, so no link can stand in for the file or folder meant
    // here.
    auto bits = [&](const char* p) {
        return static_cast<int>(fs::symlink_status(t / p).permissions() & fs::perms::mask);
    };
    // The owner's bits stay and the rest go: 0755 becomes 0700 and 0644 becomes 0600, so the tool
    // remains executable. The two outside entries, reached only through links, keep their modes.
    EXPECT_EQ(bits("data/logs"), 0700);
    EXPECT_EQ(bits("data/logs/1"), 0700);
    EXPECT_EQ(bits("data/logs/1/2.log"), 0600);
    EXPECT_EQ(bits("data/logs/tool"), 0700);
    EXPECT_EQ(bits("outside/mine.txt"), 0644);
    EXPECT_EQ(bits("outside/folder"), 0755);

    // 0750 differs from the 0700 given to new folders, so a change to the existing one would show.
    fs::permissions(t / "data", fs::perms(0750));
    // Under this mask a folder created with 0700 would end as 0500, and an ordinary user could not
    // make the next one inside it. Each level therefore needs its mode put right before the next
    // is made.
    const mode_t umask_was = ::umask(0277);
    ASSERT_OK(make_private_folders(t / "data/artifacts/3/build"));
    ::umask(umask_was);
    for (const char* p : {"data/artifacts", "data/artifacts/3", "data/artifacts/3/build"})
        EXPECT_EQ(bits(p), 0700) << p;
    EXPECT_EQ(bits("data"), 0750) << "a folder already there keeps its mode";
}

TEST(Files, LockExclusiveIsHeldUntilItsDescriptorCloses) {
    TempDir t;
    auto first = lock_exclusive(t / "x.lock");
    ASSERT_OK(first);
    struct stat st {};
    ASSERT_EQ(::stat((t / "x.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without close-on-exec, a program started by this process would inherit the descriptor and
    // could keep the lock held after it is closed here.
    EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);
    // The second attempt comes from the same process and is still refused, so the lock belongs to
    // the open file; classic fcntl locks belong to the process and would let it through. EAGAIN
    // also shows that the call does not wait.
    auto second = lock_exclusive(t / "x.lock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Resource temporarily unavailable (os error 11)");
    *first = Fd();
    // Assigning an empty Fd closed the first descriptor and gave up the lock, so the same path can
    // be locked again.
    EXPECT_OK(lock_exclusive(t / "x.lock"));
}

}  // namespace
}  // namespace tarnwell::files
