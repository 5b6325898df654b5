#include "bridge/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pavix {
namespace {

std::string decoded_text(const Result<std::vector<std::uint8_t>>& result) {
  if (!result) return "error: " + result.error();
  return std::string(result->begin(), result->end());
}

TEST(Base64, EncodesStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded) << plain;
    EXPECT_EQ(decoded_text(base64_decode(encoded)), plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << length;
    EXPECT_EQ(decoded.value(), bytes) << length;
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

// Which fault is named when several apply: a foreign symbol (an "=" before
// the trailing run counts as one) first, then an impossible length, then
// padding, then the unused bits of the last symbol.
TEST(Base64, NamesTheFirstFaultInPrecedenceOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"*", "Invalid symbol 42, offset 0."},  // symbol before length
      {"Zm9v*A==", "Invalid symbol 42, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"\303\251AA", "Invalid symbol 195, offset 0."},
      {"AB=C", "Invalid symbol 61, offset 2."},  // "=" in the middle
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // two padded texts joined
      {"Zh*", "Invalid symbol 42, offset 2."},       // symbol before padding and last bits
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"A=", "Invalid input length: 2"},
      {"Zm9vY=", "Invalid input length: 6"},
      {"Zg", "Invalid padding"},  // padding left out
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},  // one "=" too many
      {"Zg===", "Invalid padding"},
      {"A===", "Invalid padding"},  // right length, impossible padding
      {"====", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zh", "Invalid padding"},  // padding before last bits
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& [input, error] : cases) {
    EXPECT_EQ(decoded_text(base64_decode(input)), "error: " + error) << input;
  }
}

}  // namespace
}  // namespace pavix
