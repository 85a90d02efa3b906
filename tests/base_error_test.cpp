/*
 * Checks how an error's text is put together from its contexts and its cause, and how a system
 * error shows its message and number.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"

namespace tarnwell {
namespace {

// With one context, message() gives that context alone and root() the cause beneath it.
TEST(Error, JoinsContextOutermostFirst) {
    Error e = Error::os(ENOENT).context("reading /x/config.yml");
    EXPECT_EQ(e.text(), "reading /x/config.yml: No such file or directory (os error 2)");
    EXPECT_EQ(e.message(), "reading /x/config.yml");
    EXPECT_EQ(e.root(), "No such file or directory (os error 2)");

    Result<int> r = fail("inner");
    r = with_context(std::move(r), "middle");
    r = with_context(std::move(r), "outer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "outer: middle: inner");
    // A success comes through with its value, and the context is dropped.
    EXPECT_EQ(with_context(Result<int>(5), "unused").value(), 5);
}

TEST(Error, OsErrorFromErrorCode) {
    EXPECT_EQ(Error::os(std::error_code(EACCES, std::system_category())).text(),
              "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tarnwell
