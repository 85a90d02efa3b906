// The exit path: the lock file removed only when this process hosts the engine, and the code passed through.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/exit.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ExitPath, RemovesTheLockFileOnlyWhenHosting) {
    // The fast style forks and runs the statement directly, so the child uses this test's
    // directory. The threadsafe style would run the test again from the top, with a `TempDir` of
    // its own, and the parent would then look at a different lock file.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        bool hosted;
        int code;
        bool lock_left;
    };
    const Case cases[] = {{true, 0, false}, {false, 0, true}, {true, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "hosted " << c.hosted << " code " << c.code);
        testing::TempDir tmp;
        const auto lock = tmp.write("data/engine.json", R"({"port":1,"token":"t","pid":1})");
        auto hosted = std::make_shared<std::atomic<bool>>(c.hosted);
        // The block runs in the child process, so the exit state is never set in the parent; only
        // the removal on disk is visible afterwards.
        EXPECT_EXIT(
            {
                set_exit_state(hosted, tmp / "data");
                exit_now(c.code);
            },
            ::testing::ExitedWithCode(c.code), "");
        EXPECT_EQ(fs::exists(lock), c.lock_left);
    }
}

TEST(ExitPath, TheBackstopRemovesTheLockFileWhenExitIsCalledElsewhere) {
    GTEST_FLAG_SET(death_test_style, "fast");
    testing::TempDir tmp;
    const auto lock = tmp.write("data/engine.json", "{}");
    auto hosted = std::make_shared<std::atomic<bool>>(true);
    // `exit_now` is never called here: `std::exit` runs the registered handler, which must remove
    // the file and leave the exit code at 5.
    EXPECT_EXIT(
        {
            set_exit_state(hosted, tmp / "data");
            std::atexit(exit_backstop);
            std::exit(5);
        },
        ::testing::ExitedWithCode(5), "");
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace tarnwell::desktop
