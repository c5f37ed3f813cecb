/*
 * Exercises a result type that carries either a value or an error, with the error passed up by
 * early return through small helpers. A failing step ends its caller at once, and a helper that
 * returns only a status still hands on the failure of a step that yields a value.
 */
#include "ortavi_platform/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using ortavi_platform::AppError;
using ortavi_platform::Result;
using ortavi_platform::Status;

namespace {

Result<int> half(int v) {
  if (v % 2 != 0) return AppError::make("INPUT_INVALID", "奇数", false);
  return v / 2;
}

Result<int> quarter(int v) {
  ORTAVI_ASSIGN(int h, half(v));
  ORTAVI_ASSIGN(int q, half(h));
  return q;
}

Status check_even(int v) {
  ORTAVI_TRY(half(v));
  return {};
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, then the second step refuses 3 as odd.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "INPUT_INVALID");
  EXPECT_EQ(r.error().display(), "INPUT_INVALID: 奇数");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_FALSE(check_even(3).ok());
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(Result, StringFromLiteral) {
  Result<std::string> r = "text";
  EXPECT_EQ(*r, "text");
}

}  // namespace
