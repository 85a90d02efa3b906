#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/upload_paths.hpp"

namespace tarnwell::engine {
namespace {

TEST(KeptFiles, PathsAcceptedAndRefused) {
    using V = std::vector<std::string>;
    const V dist = {"build/out/** => dist"};
    struct Case {
        std::string path;
        V rules;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"dist/app.zip", dist, "dist/app.zip"},
        {"dist", dist, "dist"},
        {"distx/app.zip", dist, std::nullopt},  // compared by component, not by text
        {"dist//sub/./app.zip", dist, "dist/sub/app.zip"},
        {"other/app.zip", dist, std::nullopt},
        {"", dist, std::nullopt},
        {"/dist/app.zip", dist, std::nullopt},
        {"./dist/app.zip", dist, std::nullopt},
        {".", dist, std::nullopt},
        {"dist/../etc/passwd", dist, std::nullopt},
        {"dist/..", dist, std::nullopt},
        {"..", {"x =>"}, std::nullopt},
        {"dist/.hidden", dist, "dist/.hidden"},  // a dot inside a name is an ordinary name
        {"dist/" + std::string(1018, 'a'), dist, "dist/" + std::string(1018, 'a')},  // 1023 bytes
        {"dist/" + std::string(1019, 'a'), dist, std::nullopt},                      // 1024 bytes
        {std::string("dist/a\0b", 8), dist, std::nullopt},
        {"dist/a\nb", dist, std::nullopt},
        {"dist/a\tb", dist, std::nullopt},
        {"dist/a\x7f"
         "b",
         dist, std::nullopt},
        {"dist/a\xc2\x85"
         "b",
         dist, std::nullopt},  // U+0085, a C1 control
        // Format characters show a name as another: U+202E makes "txt.exe" read "exe.txt".
        {"dist/report\xe2\x80\xaetxt.exe", dist, std::nullopt},
        {"dist/a\xe2\x80\x8b"
         "b",
         dist, std::nullopt},  // U+200B ZERO WIDTH SPACE
        {"dist/\xef\xbb\xbf"
         "a",
         dist, std::nullopt},  // U+FEFF
        {"dist/caf\xc3\xa9.zip", dist, "dist/caf\xc3\xa9.zip"},
        {"anything/at/all", {"out/** =>"}, "anything/at/all"},               // an empty destination covers every path
        {"anything/at/all", {"out/*.zip"}, "anything/at/all"},               // no "=>": the destination is "."
        {"dist/app.zip", {}, std::nullopt},                                  // no rules, nothing is kept
        {"dist/app.zip", {"../x => nowhere", "x => dist"}, "dist/app.zip"},  // broken rules are skipped
        {"dist/app.zip", {"../x =>"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        auto got = kept_file_path(c.path, c.rules);
        if (!c.want) {
            EXPECT_FALSE(got) << got->string();
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->generic_string(), *c.want);
        }
    }
}

}  // namespace
}  // namespace tarnwell::engine
