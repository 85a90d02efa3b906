#include "secrets/secrets.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "support/children.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::secrets {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using Map = std::map<std::string, std::string>;

// lstat reports on a link itself and not on its target, so a secrets file that had become a link
// would not pass for a file with mode 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Keychain mode against the stand-in tool, or file mode when a test switches it on.
class SecretsTest : public ::testing::Test {
protected:
    // The switches are cleared before anything runs, because an inherited TARNWELL_SECRETS_FILE
    // would put the keychain tests in file mode without a word.
    void SetUp() override {
        ::unsetenv("TARNWELL_SECRETS_FILE");
        ::unsetenv("FAKE_SECURITY_FAIL");
        ::setenv("FAKE_SECURITY_DIR", dir.path().c_str(), 1);
        tools.security = fs::path(TW_FAKES_DIR) / "security";
    }
    void TearDown() override {
        ::unsetenv("TARNWELL_SECRETS_FILE");
        ::unsetenv("FAKE_SECURITY_FAIL");
        ::unsetenv("FAKE_SECURITY_HOLD");
        ::unsetenv("FAKE_SECURITY_DIR");
    }

    // Names the file in the environment but does not create it, so a test can begin with none. The
    // switch holds until TearDown or the next call, and may be thrown in the middle of a test.
    fs::path file_mode(const std::string& name = "secrets.json") {
        auto p = dir / name;
        ::setenv("TARNWELL_SECRETS_FILE", p.c_str(), 1);
        return p;
    }
    // The stand-in's item file for a service and account.
    fs::path item(const std::string& service, const std::string& account) {
        // Accounts such as proj/pipe/TOKEN contain slashes; in hex they fit in one file name. The
        // dot cannot occur in hex, so it parts service from account clearly.
        return dir / (codec::hex_encode(service) + "." + codec::hex_encode(account));
    }
    // Places an item directly, without a run of the tool, so the logs stay as they were.
    void store(const std::string& service, const std::string& account, const std::string& data) {
        dir.write(item(service, account).filename().string(), data);
    }
    // Tests take an empty answer to mean that the tool did not run since the folder was made or
    // the logs were cleared.
    std::string argv_log() { return read_file(dir / "argv.log"); }
    std::string stdin_log() { return read_file(dir / "stdin.log"); }
    // fs::remove does not fail on a missing file, so this may be called before the tool has logged
    // anything.
    void clear_logs() {
        fs::remove(dir / "argv.log");
        fs::remove(dir / "stdin.log");
    }
    // Project and pipeline are fixed here, so the scopes that can answer are proj/pipe, proj and
    // shared.
    std::optional<Found> find(const std::string& name, const Map& values = {}, const Map& refs = {}) {
        return lookup(tools, name, "proj", "pipe", values, refs);
    }

    testing::TempDir dir;
    Tools tools;
};

// The first case is wrong in both scope and name and expects the message about the name; that case
// is what pins the order of the checks.
TEST_F(SecretsTest, ChecksTheNameBeforeTheScope) {
    file_mode();
    struct Case {
        std::string scope, name, want;  // want: "" for success
    };
    const Case cases[] = {
        {"a/b/c", "1ABC", "'1ABC' is not a variable name"},
        {"shared", "", "'' is not a variable name"},
        {"shared", "A-B", "'A-B' is not a variable name"},
        {"a/b/c", "TOKEN", "'a/b/c' is not a scope (shared, <project> or <project>/<pipeline>)"},
        {"", "TOKEN", "'' is not a scope (shared, <project> or <project>/<pipeline>)"},
        {"a//b", "TOKEN", "'a//b' is not a scope (shared, <project> or <project>/<pipeline>)"},
        {"pro ject", "TOKEN", "'pro ject' is not a scope (shared, <project> or <project>/<pipeline>)"},
        {"my.proj-1_x/pipe.line-2", "_TOKEN_2", ""},
        {"proj/", "TOKEN", ""},
        {"shared", "t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope + " " + c.name);
        auto got = set(tools, c.scope, c.name, "value");
        if (c.want.empty())
            EXPECT_OK(got);
        else
            EXPECT_EQ(got.error().text(), c.want);
    }
}

TEST_F(SecretsTest, FileModeRoundTrip) {
    // Neither deep nor deep/er exists yet, so the first set has to create the folders on the way.
    auto path = file_mode("deep/er/secrets.json");
    ASSERT_TRUE(set(tools, "proj", "TOKEN", "s3cret\"\\\n"));
    ASSERT_TRUE(set(tools, "shared", "A", "x"));
    // Fixes the form on disk: scope and name joined by a slash as the key, keys in sorted order,
    // two spaces of indentation and no newline at the end.
    EXPECT_EQ(read_file(path), "{\n  \"proj/TOKEN\": \"s3cret\\\"\\\\\\n\",\n  \"shared/A\": \"x\"\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(dir / "deep/er/secrets.tmp"));
    EXPECT_EQ(find("TOKEN"), (Found{"s3cret\"\\\n", "proj"}));

    // An empty value means removal. The other entries stay, and once the last one is gone the file
    // holds an empty object and is not deleted.
    ASSERT_TRUE(set(tools, "proj", "TOKEN", ""));
    EXPECT_EQ(read_file(path), "{\n  \"shared/A\": \"x\"\n}");
    ASSERT_TRUE(set(tools, "shared", "A", ""));
    EXPECT_EQ(read_file(path), "{}");
    // Removing what is not there still rewrites the file.
    ASSERT_TRUE(set(tools, "shared", "NONE", ""));
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(find("A"), std::nullopt);
    EXPECT_TRUE(argv_log().empty());  // the keychain tool never ran
}

// A temporary file already in place must be neither reused nor followed. Reusing it could carry
// its 0644 mode over to the secrets, and following the link would write them into elsewhere.txt.
TEST_F(SecretsTest, WritesThroughAFreshTemporaryFile) {
    auto path = file_mode();
    // A leftover temporary file with a wider mode, and one that is a link to somewhere else.
    auto stale = dir.write("secrets.tmp", "old");
    fs::permissions(stale, fs::perms(0644));
    ASSERT_TRUE(set(tools, "shared", "A", "v"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(stale));

    auto elsewhere = dir.write("elsewhere.txt", "keep me");
    fs::create_symlink(elsewhere, dir / "secrets.tmp");
    ASSERT_TRUE(set(tools, "shared", "B", "w"));
    EXPECT_EQ(read_file(elsewhere), "keep me");
    EXPECT_EQ(read_file(path), "{\n  \"shared/A\": \"v\",\n  \"shared/B\": \"w\"\n}");

    // A target whose own name is the temporary name.
    auto odd = file_mode("x.tmp");
    ASSERT_TRUE(set(tools, "shared", "C", "z"));
    EXPECT_EQ(read_file(odd), "{\n  \"shared/C\": \"z\"\n}");
    EXPECT_EQ(mode_of(odd), 0600u);
}

// A change writes the whole file again, so taking unreadable text for an empty list would wipe
// what was in it. Setting and removing both refuse; a lookup writes nothing and can go on as if
// the file were empty.
TEST_F(SecretsTest, AnUnreadableFileIsNeverDiscarded) {
    struct Case {
        std::string name, text;
    };
    const Case cases[] = {
        {"not json", "{\"shared/A\": \"v\""},
        {"not an object", "[1]"},
        {"a value that is not a text", "{\"shared/A\": 5}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = file_mode();
        // The cases share one path, and this write replaces the text left by the case before.
        dir.write("secrets.json", c.text);
        auto got = set(tools, "shared", "B", "w");
        ASSERT_FALSE(got);
        EXPECT_TRUE(
            got.error().text().starts_with(path.string() + " cannot be read as secrets, so it is left as it is"))
            << got.error().text();
        EXPECT_FALSE(set(tools, "shared", "B", ""));
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_EQ(find("A"), std::nullopt);  // lookups read it as empty
    }
    // A folder in its place cannot be read either.
    auto folder = file_mode("folder.json");
    // Reading a folder as a file fails with EISDIR, which is 21 on both Linux and macOS.
    fs::create_directory(folder);
    auto got = set(tools, "shared", "B", "w");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "reading " + folder.string() + ": Is a directory (os error 21)");
}

// Each set reads the file, changes it and writes it back. Two at once could start from the same
// content, and the later write would drop the earlier key. The names K0_0 to K7_9 are all
// different, so 8 threads with 10 names each must leave 80 entries.
TEST_F(SecretsTest, ConcurrentChangesAreNotLost) {
    auto path = file_mode();
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(set(tools, "shared", "K" + std::to_string(t) + "_" + std::to_string(i), "v"));
        });
    for (auto& t : threads)
        t.join();
    // Qualified because the using-declaration above brings in testing::read_file, which gives the
    // raw text; this one gives the parsed entries.
    EXPECT_EQ(secrets::read_file(path).size(), static_cast<std::size_t>(kThreads * kEach));
}

// Process arguments can be listed by other programs on the machine, so the command line carries
// just -i and the command itself goes through standard input.
TEST_F(SecretsTest, KeychainModeSendsTheValueOnlyAsHexOnStandardInput) {
    const std::string value = "pa55 wörd \"quoted\"\n";
    ASSERT_TRUE(set(tools, "proj/pipe", "TOKEN", value));
    // The item holds the mark b64: followed by the value in base64, and -X takes the hex of that
    // whole text. The mark is what tells a later lookup to decode.
    auto data = "b64:" + codec::base64_encode(value);
    EXPECT_EQ(argv_log(), "-i\n");
    EXPECT_EQ(stdin_log(),
              "add-generic-password -U -s \"tarnwell\" -a \"proj/pipe/TOKEN\" -l \"Tarnwell: proj/pipe/TOKEN\" -X " +
                  codec::hex_encode(data) + "\n");
    EXPECT_EQ(stdin_log().find("pa55"), std::string::npos);
    EXPECT_EQ(stdin_log().find(codec::base64_encode(value)), std::string::npos);
    EXPECT_EQ(read_file(item("tarnwell", "proj/pipe/TOKEN")), data);

    EXPECT_EQ(find("TOKEN"), (Found{value, "proj/pipe"}));
    // The lookup has added its own commands to the log by now, and the value must not show up in
    // those either.
    EXPECT_EQ(argv_log().find(value), std::string::npos);

    // -U replaces the item in place.
    ASSERT_TRUE(set(tools, "proj/pipe", "TOKEN", "second"));
    EXPECT_EQ(find("TOKEN"), (Found{"second", "proj/pipe"}));
}

TEST_F(SecretsTest, KeychainModeRemoves) {
    // Nothing stored: only a read, no interactive run.
    ASSERT_TRUE(set(tools, "shared", "GONE", ""));
    EXPECT_EQ(argv_log(), "find-generic-password|-s|tarnwell|-a|shared/GONE|-w\n");
    EXPECT_TRUE(stdin_log().empty());

    store("tarnwell", "shared/GONE", "b64:eA==");
    // Without this the log of standard input could not be compared as a whole with the one delete
    // command below.
    clear_logs();
    ASSERT_TRUE(set(tools, "shared", "GONE", ""));
    EXPECT_EQ(stdin_log(), "delete-generic-password -s \"tarnwell\" -a \"shared/GONE\"\n");
    EXPECT_FALSE(fs::exists(item("tarnwell", "shared/GONE")));
}

// The tool can fail with an exit status or by complaining on standard error while it exits with 0.
// Both must come out as the same keychain error.
TEST_F(SecretsTest, KeychainFailures) {
    struct Case {
        std::string name, fail, want;
    };
    const Case cases[] = {
        {"exit status", "exit", "keychain: security: the keychain is locked"},
        {"complaint with exit 0", "stderr", "keychain: security: the keychain is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("FAKE_SECURITY_FAIL", c.fail.c_str(), 1);
        auto got = set(tools, "shared", "A", "v");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
    }
    ::unsetenv("FAKE_SECURITY_FAIL");
    // A failed command inside the script shows only on standard error.
    auto script = keychain_script(tools, "delete-generic-password -s \"tarnwell\" -a \"x/none\"\n");
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().text(),
              "keychain: security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.");

    // A tool that quits before it has read the script has not done what it was asked, whatever its exit says.
    Tools quitter;
    quitter.security = "/bin/true";
    // /bin/true exits with 0 without reading. The script is one mebibyte and a newline, far more
    // than a pipe holds, so the write cannot finish and ends in EPIPE. A short script would fit in
    // the pipe and could look delivered.
    auto unread = keychain_script(quitter, std::string(1 << 20, '#') + "\n");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().text(), "Broken pipe (os error 32)");

    tools.security = dir / "no-such-tool";
    // set can report that the tool did not start. The lookup and signing_identity have no error to
    // give, so they answer as if nothing were found.
    auto missing = set(tools, "shared", "A", "v");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(find("A"), std::nullopt);
    EXPECT_EQ(signing_identity(tools), std::nullopt);
}

TEST_F(SecretsTest, AToolThatHangsIsKilledAtTheLimitAndCountsAsFailing) {
    // The hold file is never removed: every run waits until it is killed.
    auto hold = dir.write("hold", "");
    ::setenv("FAKE_SECURITY_HOLD", hold.c_str(), 1);
    tools.timeout = std::chrono::milliseconds(250);
    // The item and the identity below would be found if the tool could finish, so the empty
    // answers show the time limit at work and not an empty store.
    store("tarnwell", "shared/A", "b64:" + codec::base64_encode("stored"));
    dir.write("identities", "  1) ABC \"Developer ID Application: Some One (TEAM123)\"\n");

    auto script = set(tools, "shared", "A", "v");
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().text(), "keychain: security timed out after 250ms");
    EXPECT_EQ(find("A"), std::nullopt) << "every scope's read was cut off";
    EXPECT_EQ(keychain_read(tools, kService, "shared/A"), std::nullopt);
    EXPECT_EQ(signing_identity(tools), std::nullopt);
    // A read cut off finds nothing, so there is nothing to remove.
    EXPECT_TRUE(unset(tools, "shared", "A"));
    ::unsetenv("FAKE_SECURITY_HOLD");

    // Whichever runs got as far as waiting were killed and reaped before their call answered.
    std::istringstream pids(read_file(dir / "held.pids"));
    // Reads ids until the text runs out. An empty list passes, because a run may be killed before
    // it has noted its id.
    for (pid_t pid; pids >> pid;) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(testing::gone_now(pid));
    }
    // The set that was cut off did not overwrite the item, and the unset did not remove it.
    EXPECT_EQ(read_file(item("tarnwell", "shared/A")), "b64:" + codec::base64_encode("stored"));
}

// The order is the project file's values, then the scopes from narrow to wide (proj/pipe, proj,
// shared), and a keychain reference last. S shows the end of it: with both a shared item and a
// reference, the shared item answers.
TEST_F(SecretsTest, LookupOrder) {
    store("tarnwell", "shared/S", "b64:" + codec::base64_encode("from shared"));
    store("tarnwell", "shared/P", "b64:" + codec::base64_encode("from shared"));
    store("tarnwell", "proj/P", "b64:" + codec::base64_encode("from proj"));
    store("tarnwell", "shared/Q", "b64:" + codec::base64_encode("from shared"));
    store("tarnwell", "proj/Q", "b64:" + codec::base64_encode("from proj"));
    store("tarnwell", "proj/pipe/Q", "b64:" + codec::base64_encode("from pipe"));
    // An item stored empty counts as absent: E passes over proj/pipe and is answered from shared.
    store("tarnwell", "proj/pipe/E", "");
    store("tarnwell", "shared/E", "plain text");
    // This item and the two named LATIN and NOPAD carry the mark but do not decode to valid text:
    // wrong characters, bytes that are not UTF-8, and missing padding. They are answered as
    // stored, mark included.
    store("tarnwell", "shared/BAD", "b64:not base64!");
    store("tarnwell", "shared/LATIN", "b64:" + codec::base64_encode("\xff\xfe"));
    store("tarnwell", "shared/NOPAD", "b64:eA");
    // A reference splits at its first slash, so keychain:other.app/team/build/key means service
    // other.app and account team/build/key. Its data is answered as stored: b64:eA== is not
    // decoded to x, as it would be under a scope.
    store("other.app", "team/build/key", "b64:eA==");

    struct Case {
        std::string name;
        Map values, refs;
        std::optional<Found> want;
    };
    const Case cases[] = {
        {"S", {}, {}, Found{"from shared", "shared"}},
        {"P", {}, {}, Found{"from proj", "proj"}},
        {"Q", {}, {}, Found{"from pipe", "proj/pipe"}},
        {"E", {}, {}, Found{"plain text", "shared"}},
        {"BAD", {}, {}, Found{"b64:not base64!", "shared"}},
        {"LATIN", {}, {}, Found{"b64:" + codec::base64_encode("\xff\xfe"), "shared"}},
        {"NOPAD", {}, {}, Found{"b64:eA", "shared"}},
        {"Q", {{"Q", "from values"}}, {}, Found{"from values", "project file"}},
        {"R", {}, {{"R", "keychain:other.app/team/build/key"}}, Found{"b64:eA==", "keychain:other.app/team/build/key"}},
        {"S", {}, {{"S", "keychain:other.app/team/build/key"}}, Found{"from shared", "shared"}},
        {"R", {}, {{"R", "keychain:other.app"}}, std::nullopt},
        {"R", {}, {{"R", "vault:other.app/team/build/key"}}, std::nullopt},
        {"R", {}, {{"R", "keychain:other.app/none"}}, std::nullopt},
        {"NONE", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.name, c.values, c.refs), c.want);
    }
    // Found for every project.
    EXPECT_EQ(lookup(tools, "S", "another", "p", {}, {}), (Found{"from shared", "shared"}));

    // An empty value in the project file is an answer, and the keychain is not asked.
    clear_logs();
    EXPECT_EQ(find("S", {{"S", ""}}), (Found{"", "project file"}));
    EXPECT_TRUE(argv_log().empty());
}

TEST_F(SecretsTest, FileModeLookupAndReferences) {
    auto path = file_mode();
    // In file mode a reference is looked up by its text after keychain:, here the key
    // other.app/team/key. The empty proj/S is passed over, so S comes from shared.
    ASSERT_TRUE(write_file(path, {{"shared/S", "s"}, {"proj/S", ""}, {"other.app/team/key", "k"}}));
    EXPECT_EQ(find("S"), (Found{"s", "shared"}));
    EXPECT_EQ(find("R", {}, {{"R", "keychain:other.app/team/key"}}), (Found{"k", "keychain:other.app/team/key"}));
    EXPECT_TRUE(argv_log().empty());
}

// Names go between double quotes in a script read line by line, so a quote, a backslash or a line
// break could end the word or start another command. Such names are refused and not escaped;
// spaces and the empty name are fine.
TEST(SecretsQuote, RefusesWhatWouldBreakTheScript) {
    EXPECT_EQ(quote("proj/pipe/NAME"), Result<std::string>("\"proj/pipe/NAME\""));
    EXPECT_EQ(quote(""), Result<std::string>("\"\""));
    EXPECT_EQ(quote("Tarnwell: a b"), Result<std::string>("\"Tarnwell: a b\""));
    // The string with a NUL needs its length, since a plain literal would end at the NUL. The
    // literal with \x1b is split because the b after it would otherwise be read as one more hex
    // digit.
    const std::string bads[] = {"a\"b",
                                "a\\b",
                                "a\nb",
                                "a\rb",
                                std::string("a\0b", 3),
                                "a\tb",
                                "a\x1b"
                                "b",
                                "a\x7f"};
    for (const auto& bad : bads) {
        auto got = quote(bad);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "'" + bad + "' cannot name a keychain item");
    }
}

// An identity is answered when the listing comes down to one Developer ID Application name that
// ends in a team in parentheses. The same name twice still counts as one; two different names give
// nothing, as there is no ground to pick either.
TEST_F(SecretsTest, SigningIdentity) {
    const std::string a = "Developer ID Application: Some One (TEAM123)";
    const std::string b = "Developer ID Application: Other Co (OTHER99)";
    // Lays out the names as the tool lists identities: a running number from 1, forty hex digits,
    // the quoted name, and a closing line with the count, which has no quotes and so names nobody.
    auto listing = [](std::vector<std::string> names) {
        std::string out;
        int n = 1;
        for (const auto& name : names)
            out += "  " + std::to_string(n++) + ") 0123456789ABCDEF0123456789ABCDEF01234567 \"" + name + "\"\n";
        return out + "     " + std::to_string(names.size()) + " valid identities found\n";
    };
    struct Case {
        std::string name, listing;
        std::optional<SigningIdentity> want;
    };
    const Case cases[] = {
        {"one", listing({a, "Apple Development: Some One (DEV1)"}), SigningIdentity{a, "TEAM123"}},
        {"same twice", listing({a, a}), SigningIdentity{a, "TEAM123"}},
        {"two", listing({b, a}), std::nullopt},
        {"none", listing({}), std::nullopt},
        {"no team", listing({"Developer ID Application: Some One"}), std::nullopt},
        {"no closing parenthesis", listing({"Developer ID Application: Some One (TEAM"}), std::nullopt},
        {"quotes inside the name", "  1) ABC \"Developer ID Application: \"Q\" Ltd (Q1)\"\n",
         SigningIdentity{"Developer ID Application: \"Q\" Ltd (Q1)", "Q1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("identities", c.listing);
        EXPECT_EQ(signing_identity(tools), c.want);
    }
    EXPECT_NE(argv_log().find("find-identity|-v|-p|codesigning\n"), std::string::npos);

    // This listing would give an identity in keychain mode, so the empty answer below comes from
    // file mode, in which the tool is not run at all.
    dir.write("identities", listing({a}));
    file_mode();
    clear_logs();
    EXPECT_EQ(signing_identity(tools), std::nullopt);
    EXPECT_TRUE(argv_log().empty());
}

// On each line the text runs from the first quote to the last, which keeps quotes inside a name
// and ignores what trails. A line with a single quote or none gives nothing, and other kinds of
// certificate are left out.
TEST(SecretsDeveloperIds, TakesTheTextBetweenTheOuterQuotes) {
    EXPECT_EQ(developer_ids("1) X \"Developer ID Application: A (T)\"\n2) \"Mac Developer: B\"\n\"\n"
                            "no quotes\n\"Developer ID Application: C\" trailing"),
              (std::vector<std::string>{"Developer ID Application: A (T)", "Developer ID Application: C"}));
}

}  // namespace
}  // namespace tarnwell::secrets
