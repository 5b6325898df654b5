#include "base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/posix_io.hpp"

namespace pavix {
namespace {

// With a text as the value, only fail() makes a failure: an empty or an
// error-like value stays a value, and an empty failure text stays a failure.
TEST(Result, TextValueAndFailureTextAreNeverConfused) {
  const Result<std::string> empty_value = std::string();
  const Result<std::string> failed = fail("no route");
  const Result<std::string> failed_silently = fail("");
  const Result<void> void_failed = fail("");
  ASSERT_TRUE(empty_value.ok());
  EXPECT_EQ(empty_value.value(), "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no route");
  EXPECT_FALSE(failed_silently.ok());
  EXPECT_FALSE(void_failed.ok());
  EXPECT_TRUE(Result<void>().ok());
}

// A descriptor moves out once and is closed once; a derived pointer is
// taken as its base without a cast at the return.
TEST(Result, MoveOnlyAndConvertedValues) {
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  Result<std::shared_ptr<Base>> shared = std::make_shared<Derived>();
  EXPECT_NE(dynamic_cast<Derived*>(shared.value().get()), nullptr);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd keep_writer(fds[1]);
  Result<UniqueFd> reader = UniqueFd(fds[0]);
  UniqueFd taken = std::move(reader).value();
  EXPECT_EQ(taken.get(), fds[0]);
}

using ResultDeathTest = testing::Test;

TEST_F(ResultDeathTest, AskingForTheOtherOutcomeEndsTheProcess) {
  const Result<int> failed = fail("x");
  const Result<int> value = 1;
  const Result<void> fine;
  EXPECT_DEATH((void)failed.value(), "Result::value");
  EXPECT_DEATH((void)*failed, "Result::value");
  EXPECT_DEATH((void)value.error(), "Result::error");
  EXPECT_DEATH((void)fine.error(), "Result::error");
}

}  // namespace
}  // namespace pavix
