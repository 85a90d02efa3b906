// ASSERT_OK(r) / EXPECT_OK(r): r (a Result or a Status) holds a value; on failure the message shows the
// expression and the error's whole chain. r is evaluated once; more text can be streamed after it.
#pragma once

#include <expected>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace tarnwell::testing {

template <class T>
::testing::AssertionResult holds_value(const char* expr, const std::expected<T, Error>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr << " failed: " << r.error().text();
}

}  // namespace tarnwell::testing

#define ASSERT_OK(r) ASSERT_PRED_FORMAT1(::tarnwell::testing::holds_value, r)
#define EXPECT_OK(r) EXPECT_PRED_FORMAT1(::tarnwell::testing::holds_value, r)
