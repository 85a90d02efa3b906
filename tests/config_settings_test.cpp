/*
 * Exercises the settings record against real files in throwaway directories: loading `config.yml`,
 * saving it, and the values derived from it or from the environment. Loading and saving meet in
 * that one file, so several tests save a record, load it back and compare the whole, while others
 * compare the exact text on disk or the exact error. Failed and repeated saves are followed by a
 * count of directory entries, which shows whether a helper file stayed behind. Tests that alter
 * process-wide state, such as a resource limit, the working folder or environment variables, put
 * it back before they end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using config::Settings;
using testing::TempDir;

// Counts direct entries only, hidden ones included, so a leftover temporary file shows up whatever
// its name. The iterator leaves out `.` and `..`, which makes a directory holding just
// `config.yml` count as 1.
int count_entries(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(Settings, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    auto s = Settings::load(dir.path());
    ASSERT_OK(s);
    EXPECT_EQ(s->port, 8710);
    EXPECT_EQ(s->projects_dir, std::nullopt);
    EXPECT_EQ(s->labels, (std::vector<std::string>{"mac", "release", "signing"}));
    EXPECT_EQ(s->min_free_gb, 20u);
    EXPECT_EQ(s->poll_seconds, 60u);
    EXPECT_EQ(s->keep_runs, 40u);
    EXPECT_EQ(s->public_url, "");
    EXPECT_EQ(s->infisical_file, std::nullopt);
    // The literal values above pin the defaults themselves; this line ties them to `defaults()`,
    // so changing a default means changing both the code and this test.
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_EQ(config::default_labels(), s->labels);
    EXPECT_FALSE(fs::exists(dir / "config.yml"));
    // A data directory that does not exist yet reads the same way.
    EXPECT_EQ(Settings::load(dir / "not" / "there"), Settings::defaults());
}

TEST(Settings, ReadsTheFile) {
    struct Case {
        std::string text;
        Settings want;
    };
    // Starts from a default record and applies one change, so an expected value states just what
    // differs from the defaults.
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    // Empty text, blank lines, comments and a bare `~` hold no mapping at all and still load as
    // defaults. An explicit `labels: []` is different: it empties the list instead of leaving the
    // three default labels. A null is accepted for the two optional paths and means unset.
    const Case cases[] = {
        {"", Settings{}},
        {"  \n\n\t\n", Settings{}},
        {"# only a comment\n# and another\n", Settings{}},
        {"~\n", Settings{}},
        {"labels: []\n", with([](Settings& s) { s.labels.clear(); })},
        {"projects_dir: ~\ninfisical_file:\n", Settings{}},
        {"projects_dir: rel/projects\n", with([](Settings& s) { s.projects_dir = "rel/projects"; })},
        {"port: 9000\nlabels: [linux]\nmin_free_gb: 0\npoll_seconds: 5\nkeep_runs: 4294967295\n"
         "public_url: https://ci.example.com\ninfisical_file: /etc/identity.json\n",
         with([](Settings& s) {
             s.port = 9000;
             s.labels = {"linux"};
             s.min_free_gb = 0;
             s.poll_seconds = 5;
             // The largest value that 32 bits hold, 2^32 - 1, must load; one more is refused in
             // the error cases of the next test.
             s.keep_runs = 4294967295u;
             s.public_url = "https://ci.example.com";
             s.infisical_file = "/etc/identity.json";
         })},
        // Keys in any order; an unquoted `on` is a label, not a boolean.
        {"keep_runs: 7\nlabels:\n  - on\n  - 'yes'\nport: 1\n", with([](Settings& s) {
             s.keep_runs = 7;
             s.labels = {"on", "yes"};
             s.port = 1;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new directory for each case keeps one case's file from being read by the next.
        TempDir dir;
        dir.write("config.yml", c.text);
        auto s = Settings::load(dir.path());
        ASSERT_OK(s);
        EXPECT_EQ(*s, c.want);
    }
}

TEST(Settings, LoadErrorsNameTheFileAndThePlace) {
    struct Case {
        std::string text, want;  // want follows "{file}: "
    };
    const Case cases[] = {
        {"polls: 5\n",
         "unknown field `polls`, expected one of `port`, `projects_dir`, `labels`, `min_free_gb`, "
         "`poll_seconds`, `keep_runs`, `public_url`, `infisical_file`"},
        {"port: 1\npolls: 5\n",
         "unknown field `polls`, expected one of `port`, `projects_dir`, `labels`, "
         "`min_free_gb`, `poll_seconds`, `keep_runs`, `public_url`, `infisical_file` at line "
         "2 column 1"},
        {"port: 70000\n", "port: invalid value: integer `70000`, expected u16 at line 1 column 7"},
        {"port: \"8710\"\n", "port: invalid type: string \"8710\", expected u16 at line 1 column 7"},
        {"port: -1\n", "port: invalid value: integer `-1`, expected u16 at line 1 column 7"},
        {"keep_runs: 4294967296\n", "keep_runs: invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
        {"min_free_gb: lots\n", "min_free_gb: invalid type: string \"lots\", expected u64 at line 1 column 14"},
        {"labels: mac\n", "labels: invalid type: string \"mac\", expected a sequence at line 1 column 9"},
        {"labels: ~\n", "labels: invalid type: unit value, expected a sequence at line 1 column 9"},
        {"labels:\n  - [x]\n", "labels[0]: invalid type: sequence, expected a string at line 2 column 5"},
        {"projects_dir: [a]\n", "projects_dir: invalid type: sequence, expected path string at line 1 column 15"},
        {"port: 1\nport: 2\n", "duplicate field `port`"},
        {"- port\n", "invalid type: sequence, expected struct Settings"},
        {"port: [1\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
         "column 7"},
        {"port: 1\n---\nport: 2\n", "deserializing from YAML containing more than one document is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        auto file = dir.write("config.yml", c.text);
        auto s = Settings::load(dir.path());
        ASSERT_FALSE(s);
        // `text()` joins the outer context and its cause with a colon, while `message()` gives the
        // outermost part alone, here the file's path. Both are checked, so the path has to be a
        // separate layer and not merely a prefix of one string.
        EXPECT_EQ(s.error().text(), file.string() + ": " + c.want);
        EXPECT_EQ(s.error().message(), file.string());
    }
}

TEST(Settings, UnreadableFileIsAnErrorWithContext) {
    TempDir dir;
    // The byte 0xFF can't occur anywhere in UTF-8, so reading fails before any YAML is parsed.
    // That is why the message starts with `reading`, unlike the parse errors, which start with the
    // path.
    auto file = dir.write("config.yml", "port: 1\n\xff\n");
    auto s = Settings::load(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "reading " + file.string() + ": stream did not contain valid UTF-8");

    TempDir dir2;
    // A directory in the file's place exists but can't be read as a file. It must give an error,
    // not the defaults that a missing file gives.
    fs::create_directory(dir2 / "config.yml");
    s = Settings::load(dir2.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "reading " + (dir2 / "config.yml").string() + ": Is a directory (os error 21)");
}

TEST(Settings, SaveWritesTheYamlForm) {
    TempDir dir;
    auto data = dir / "a" / "b" / "data";  // parents are created
    Settings s;
    ASSERT_TRUE(s.save(data));
    // The text is compared byte for byte, so key order is part of the contract. The two unset
    // paths differ: `projects_dir` is written as `null`, whereas `infisical_file` is left out
    // until it has a value.
    EXPECT_EQ(testing::read_file(data / "config.yml"),
              "port: 8710\n"
              "projects_dir: null\n"
              "labels:\n"
              "  - mac\n"
              "  - release\n"
              "  - signing\n"
              "min_free_gb: 20\n"
              "poll_seconds: 60\n"
              "keep_runs: 40\n"
              "public_url: \"\"\n");

    // This second save goes over an existing file. The empty list has to be written as `[]`,
    // because a bare `labels:` would read back as null, which loading refuses for this key.
    s.labels.clear();
    s.infisical_file = "/x/id.json";
    s.projects_dir = "/p";
    ASSERT_TRUE(s.save(data));
    EXPECT_EQ(testing::read_file(data / "config.yml"),
              "port: 8710\nprojects_dir: /p\nlabels: []\nmin_free_gb: 20\npoll_seconds: 60\nkeep_runs: 40\n"
              "public_url: \"\"\ninfisical_file: /x/id.json\n");
    EXPECT_EQ(count_entries(data), 1);  // no temporary file left behind
}

TEST(Settings, SaveThenLoadGivesTheSameRecord) {
    Settings s;
    s.port = 65535;
    s.projects_dir = "with: colon #and hash";
    // Each string here is at risk if written without care: `true`, `8710`, `~` and `null` would
    // come back as another type, ` x ` would lose its spaces, and the line break would split the
    // scalar.
    s.labels = {"on", "true", "8710", "", " x ", "~", "é", "-", "a\nb", "\"q\"", "null"};
    // The top of the unsigned 64-bit range doesn't fit a signed integer, so this value fails if
    // either direction passes through a signed type.
    s.min_free_gb = UINT64_MAX;
    s.poll_seconds = 0;
    s.keep_runs = 0;
    s.public_url = "https://ci.example.com/a?b=c#d";
    s.infisical_file = "[not a list]";
    TempDir dir;
    ASSERT_TRUE(s.save(dir.path()));
    auto back = Settings::load(dir.path());
    ASSERT_OK(back);
    EXPECT_EQ(*back, s);
}

TEST(Settings, SavedControlCharactersLoadBack) {
    // C1 controls and the two last noncharacters of the basic plane are refused by the YAML reader when
    // they stand unescaped, even inside quotes; a `public_url` holding one passes the API's check.
    Settings s;
    s.public_url = "https://x\xC2\x91";
    // In UTF-8 these are U+0080 and U+009F, the two ends of the C1 range, followed by U+FFFE and
    // U+FFFF.
    s.labels = {"\xC2\x80", "\xC2\x9F", "\xEF\xBF\xBE", "\xEF\xBF\xBF"};
    // U+0085 and U+2028 can count as line breaks in YAML, so unescaped they could be folded away;
    // U+007F is the delete control.
    s.projects_dir = "/p/\xC2\x85\xE2\x80\xA8\x7F";
    TempDir dir;
    ASSERT_TRUE(s.save(dir.path()));
    auto back = Settings::load(dir.path());
    ASSERT_OK(back);
    EXPECT_EQ(*back, s);
}

TEST(Settings, FailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    Settings old;
    old.public_url = "https://old.example.com";
    ASSERT_TRUE(old.save(dir.path()));
    const std::string before = testing::read_file(dir / "config.yml");

    // A file size limit makes the write fail part way, as a full disk would.
    Settings big;
    // 200 labels of 100 characters make at least 20,000 bytes, well past the 4096-byte limit set
    // below, so the write can't complete.
    big.labels.assign(200, std::string(100, 'x'));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Crossing the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored the write returns an error instead, which is the path under test.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering just the soft limit leaves the hard limit alone, so the process can raise it again
    // without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = big.save(dir.path());
    // Limit and handler are restored before any assertion on the result, since a failing ASSERT
    // returns from the test at once and would leave both in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "File too large (os error 27)");
    EXPECT_EQ(testing::read_file(dir / "config.yml"), before);
    // One entry means that the partly written data was removed as well, not just kept out of
    // `config.yml`.
    EXPECT_EQ(count_entries(dir.path()), 1);
    EXPECT_EQ(Settings::load(dir.path()), old);
}

// The file is replaced, not written in place; what a user set up around it must survive that.
TEST(Settings, SaveKeepsWhatSurroundsTheFile) {
    Settings s;
    s.public_url = "https://new.example.com";
    // `save` must write exactly what `to_yaml` returns, so this one string serves as the expected
    // content in all three blocks.
    const std::string want = s.to_yaml();
    {
        SCOPED_TRACE("permission bits");
        TempDir dir;
        auto file = dir.write("config.yml", "port: 1\n");
        // Mode 0600 is stricter than what a newly created file usually gets, so a replacement that
        // didn't copy the bits would show up here.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(s.save(dir.path()));
        EXPECT_EQ(testing::read_file(file), want);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    }
    {
        SCOPED_TRACE("a symbolic link to the file");
        TempDir dir;
        auto real = dir.write("elsewhere/tarnwell.yml", "port: 1\n");
        fs::create_directory(dir / "data");
        fs::create_symlink(real, dir / "data" / "config.yml");
        ASSERT_TRUE(s.save(dir / "data"));
        // Renaming a new file onto the link would replace the link itself. The save has to reach
        // the target instead, and the two counts below show that neither directory keeps a
        // temporary file.
        EXPECT_TRUE(fs::is_symlink(dir / "data" / "config.yml"));
        EXPECT_EQ(testing::read_file(real), want);
        EXPECT_EQ(count_entries(dir / "data"), 1);
        EXPECT_EQ(count_entries(dir / "elsewhere"), 1);
    }
    {
        SCOPED_TRACE("an empty data directory is the working folder");
        TempDir dir;
        const fs::path before = fs::current_path();
        // The working folder belongs to the whole process, so both results are stored and the old
        // folder is restored before anything is asserted. An early return would otherwise leave
        // the process inside a directory about to be deleted.
        fs::current_path(dir.path());
        auto saved = s.save("");
        auto loaded = Settings::load("");
        fs::current_path(before);
        ASSERT_OK(saved);
        EXPECT_EQ(testing::read_file(dir / "config.yml"), want);
        EXPECT_EQ(loaded, s);
    }
}

TEST(Settings, SaveReportsTheOsErrorUnchanged) {
    TempDir dir;
    auto file = dir.write("occupied", "x");
    auto r = Settings{}.save(file);  // the data directory's place holds a file
    ASSERT_FALSE(r);
    // A chain of one means that `save` adds no context of its own, in contrast to `load`, which
    // names the file.
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
}

TEST(Settings, JsonFormHasSortedKeys) {
    Settings s;
    // Unset paths follow the same rule as in the YAML form: `projects_dir` appears as null and
    // `infisical_file` is absent.
    EXPECT_EQ(s.to_json().dump(), R"({"keep_runs":40,"labels":["mac","release","signing"],"min_free_gb":20,)"
                                  R"("poll_seconds":60,"port":8710,"projects_dir":null,"public_url":""})");
    s.projects_dir = "/p";
    s.infisical_file = "/i.json";
    EXPECT_EQ(s.to_json().dump(),
              R"({"infisical_file":"/i.json","keep_runs":40,"labels":["mac","release","signing"],"min_free_gb":20,)"
              R"("poll_seconds":60,"port":8710,"projects_dir":"/p","public_url":""})");
}

TEST(Settings, ProjectsDir) {
    Settings s;
    EXPECT_EQ(s.projects_dir_in("/data"), fs::path("/data/projects"));
    s.projects_dir = "rel/p";
    // A configured path is returned as it stands, even a relative one; it isn't joined to the data
    // directory. Only the unset case derives `projects` below it.
    EXPECT_EQ(s.projects_dir_in("/data"), fs::path("rel/p"));
}

// Sets or clears environment variables for one scope and puts the old values back.
class EnvScope {
public:
    // A null `value` clears the variable. The old value has to be remembered before the change, or
    // there would be nothing left to restore.
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    void remember(const char* name) {
        // Only the first value seen for a name is kept. If HOME were set to `x` and then `y`, a
        // second entry would hold `x`, and restoring in order would end on `x` instead of the
        // original.
        for (auto& [n, v] : saved_)
            if (n == name) return;
        const char* v = getenv(name);
        // The text is copied because a later `setenv` may invalidate the pointer from `getenv`. An
        // absent variable is stored as nullopt, which keeps it apart from one that is set but
        // empty.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Settings, DataDir) {
    struct Case {
        const char* tarnwell_home;
        const char* home;
        const char* want;
    };
    // TARNWELL_HOME wins whenever it is set; otherwise `.tarnwell` is placed under HOME. With
    // neither set, the result is a relative path.
    const Case cases[] = {
        {"/srv/tw", "/Users/a", "/srv/tw"},
        {"", "/Users/a", ""},  // set but empty is used as it is
        {"rel", nullptr, "rel"},
        {nullptr, "/Users/a", "/Users/a/.tarnwell"},
        {nullptr, nullptr, ".tarnwell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tarnwell_home ? c.tarnwell_home : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        EnvScope env;
        env.set("TARNWELL_HOME", c.tarnwell_home);
        env.set("HOME", c.home);
        EXPECT_EQ(config::data_dir(), fs::path(c.want));
    }
}

TEST(Settings, CheckWorkPath) {
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {"/Users/a/.tarnwell", true},    {"/Users/zoë/日本/.tarnwell", true},
        {"/Users/a\xff/x", true},  // not UTF-8: U+FFFD is no white space
        {"/Users/a b/.tarnwell", false}, {"/Users/a\u00A0b", false},
        {"/Users/a\tb", false},          {"/Users/a\u3000b", false},
        {"/Users/a\u2028", false},       {"/Users/ab ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = config::check_work_path(c.path);
        EXPECT_EQ(r.has_value(), c.ok);
        // The error exists only if the call failed, so an unexpected success is left to the check
        // above and its error isn't read.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().text(),
                      c.path + " has a space in it, which breaks build tools: use a folder without one");
        }
    }
}

}  // namespace
}  // namespace tarnwell
