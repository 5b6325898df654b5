/*
 * Checks the two escapers. escape_text doubles backslashes and escapes single quotes, leaving line
 * breaks and all else untouched. escape_data also writes \n and \r as two-character escapes.
 */
#include "bridge/escapes.hpp"

#include <gtest/gtest.h>

namespace pavix {
namespace {

TEST(Escapes, TextEscapesBackslashAndQuoteOnly) {
  EXPECT_EQ(escape_text(R"(it's a \ path\)"), R"(it\'s a \\ path\\)");
  EXPECT_EQ(escape_text("\\'"), "\\\\\\'");
  EXPECT_EQ(escape_text("line\nbreak\r\t\x01 caf\xc3\xa9"), "line\nbreak\r\t\x01 caf\xc3\xa9");
}

TEST(Escapes, DataAlsoEscapesLineBreaks) {
  EXPECT_EQ(escape_data("\n"), "\\n");
  EXPECT_EQ(escape_data("a\r\nb"), "a\\r\\nb");
  EXPECT_EQ(escape_data("\\n"), "\\\\n");  // a literal backslash-n stays two characters
  EXPECT_EQ(escape_data("'\t\x01\xc3\xa9"), "\\'\t\x01\xc3\xa9");
}

}  // namespace
}  // namespace pavix
