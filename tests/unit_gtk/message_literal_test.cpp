// The message page's script literals, read back by a real script engine.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/text_escape.hpp"
#include "script_runner.hpp"

namespace pavix {
namespace {

// %XX for every byte but the few encodeURIComponent leaves alone, so the
// engine's reading of a literal can be compared byte for byte.
std::string uri_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// What a script engine reads back from the literal is the text itself, and
// the literal holds nothing an HTML attribute or script element would end at.
TEST(MessagePageLiteral, GivesBackAnyText) {
  const std::string texts[] = {
      "C:\\Temp\\new",  "say \"hi\" 'there'", "two\nlines\r\nand\ttab",
      "</script><script>alert(1)</script>",  "\U0001F600 emoji",  "sep\u2028arator\u2029",
      std::string("nul\0byte", 8),  "\x7f\x01",  "{BUTTONS}&amp;",  "",
  };
  pavix::testing::ScriptRunner engine;
  for (const auto& text : texts) {
    const std::string literal = js_string_literal(text);
    for (char c : literal) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7f || c == '"' || c == '&' || c == '<' || c == '>')
          << literal;
    }
    EXPECT_EQ(literal.find("\u2028"), std::string::npos) << literal;
    EXPECT_EQ(engine.run("encodeURIComponent(" + literal + ")"), uri_escaped(text)) << literal;
  }
}

}  // namespace
}  // namespace pavix
