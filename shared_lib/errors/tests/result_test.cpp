/*
 * Checks that a Result holds either a value or an error, and that asking for the side it does not
 * hold throws BadResultAccess. The tests build results by implicit conversion from a plain value
 * or an ApplicationError, or by default construction for Result<void>, then read them through bool
 * tests, value, error, value_or and operator*.
 */
#include "shared_lib/errors/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shared_lib {
namespace {

using errors::ApplicationError;
using errors::ErrorCode;

Result<int> parse_positive(int v) {
  if (v <= 0) return ApplicationError::generic(ErrorCode::InvalidType, "not positive");
  return v;
}

TEST(Result, HoldsValueOrError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().inner().message, "not positive");
  EXPECT_EQ(bad.value_or(7), 7);

  Result<std::string, errors::GraphError> text = "abc";
  EXPECT_EQ(text->size(), 3u);

  // A default-constructed Result<void> means success, since there is no value to give it.
  Result<void> done;
  EXPECT_TRUE(done.has_value());
  Result<void> failed = ApplicationError::generic(ErrorCode::Error, "e");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().variant(), ApplicationError::Variant::Generic);
}

// Every misuse fails the same defined way, in release and debug builds alike.
TEST(Result, ReadingTheSideItDoesNotHoldThrows) {
  Result<int> ok = 1;
  Result<int> bad = ApplicationError::generic(ErrorCode::Error, "e");
  Result<void> done;
  Result<void> failed = ApplicationError::generic(ErrorCode::Error, "e");
  EXPECT_THROW((void)ok.error(), BadResultAccess);
  EXPECT_THROW((void)std::move(ok).error(), BadResultAccess);
  EXPECT_THROW((void)bad.value(), BadResultAccess);
  // Dereferencing is checked just as value() is; std::expected leaves the same access undefined.
  EXPECT_THROW((void)*bad, BadResultAccess);
  EXPECT_THROW((void)std::move(bad).value(), BadResultAccess);
  EXPECT_THROW((void)done.error(), BadResultAccess);
  EXPECT_THROW((void)std::move(done).error(), BadResultAccess);
  EXPECT_THROW(failed.value(), BadResultAccess);
}

}  // namespace
}  // namespace shared_lib
