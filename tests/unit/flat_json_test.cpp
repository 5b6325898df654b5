#include "base/flat_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pavix {
namespace {

using nlohmann::json;

// Every type and value the fast path gives, member by member, equals what
// the full parser gives; texts it leaves alone give nothing.
TEST(FlatJson, ReadsWhatTheParserReadsOrLeavesItToIt) {
  const std::vector<std::string> read = {
      R"({"_action":"udp-send","_cbid":"a1b2-7","host":"127.0.0.1","port":9,"data":"eA=="})",
      " \t\r\n{ \"a\" : -0 , \"b\":18446744073709551615,\"c\":-9223372036854775808 } \n",
      R"({"t":true,"f":false,"n":null,"":"","0":0})",
      R"({"same":1,"same":"last wins"})",
      "{}",
  };
  for (const auto& text : read) {
    const auto fast = read_flat_object(text);
    ASSERT_TRUE(fast.has_value()) << text;
    const json full = json::parse(text);
    EXPECT_EQ(fast->dump(), full.dump()) << text;
    for (const auto& [name, member] : full.items()) {
      EXPECT_EQ(fast->at(name).type(), member.type()) << text << " member " << name;
    }
  }
  const std::vector<std::string> left = {
      R"({"a":"line\nbreak"})",                 // escapes
      "{\"a\":\"caf\xC3\xA9\"}",                // non-ASCII, whose UTF-8 the parser checks
      "{\"a\":\"\xFF\"}",                       // invalid UTF-8: the parser refuses it
      "{\"a\":\"tab\there\"}",                  // a raw control character: invalid JSON
      R"({"a":{"b":1}})", R"({"a":[1]})",       // containers
      R"({"a":1.5})", R"({"a":1e3})", R"({"a":01})", R"({"a":-})",
      R"({"a":18446744073709551616})",          // beyond 64 bits: the parser makes a double
      R"({"a":-9223372036854775809})",
      R"({"a":tru})", R"({"a":truex})", R"({"a":1,})", R"({"a" 1})", R"({"a":1}x)",
      R"({"a":1)", R"({"a")", R"(["a"])", R"("a")", "", "\xEF\xBB\xBF{}",  // a BOM
  };
  for (const auto& text : left) EXPECT_FALSE(read_flat_object(text).has_value()) << text;
}

}  // namespace
}  // namespace pavix
