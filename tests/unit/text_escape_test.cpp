/*
 * Tests the text escaping functions. escape_text escapes only backslash and single quote, and
 * escape_data also escapes CR and LF. A parameterized suite runs each hostile input through six
 * forms: a JSON string, escape_data, a JavaScript literal, HTML, and the two diagnostic forms. It
 * checks that each form changes only the bytes its own container treats as special. The second
 * check requires both diagnostic forms to come out as valid UTF-8 on one line, with no control
 * bytes.
 */
#include "base/text_escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode_text.hpp"

namespace pavix {
namespace {

TEST(Escapes, TextEscapesBackslashAndQuoteOnly) {
  EXPECT_EQ(escape_text(R"(it's a \ path\)"), R"(it\'s a \\ path\\)");
  EXPECT_EQ(escape_text("\\'"), "\\\\\\'");
  // Newline, CR, tab, a C0 control and the UTF-8 bytes of é all pass through unchanged.
  EXPECT_EQ(escape_text("line\nbreak\r\t\x01 caf\xc3\xa9"), "line\nbreak\r\t\x01 caf\xc3\xa9");
}

TEST(Escapes, DataAlsoEscapesLineBreaks) {
  EXPECT_EQ(escape_data("\n"), "\\n");
  EXPECT_EQ(escape_data("a\r\nb"), "a\\r\\nb");
  EXPECT_EQ(escape_data("\\n"), "\\\\n");  // a literal backslash-n stays two characters
  // Tab, \x01 and multi-byte UTF-8 stay raw; only the quote is escaped.
  EXPECT_EQ(escape_data("'\t\x01\xc3\xa9"), "\\'\t\x01\xc3\xa9");
}

// One hostile text through every form: each escapes what its container
// would end at or take as a command, and nothing else.
struct FormCase {
  // Serves as both the printed parameter and the generated test name, so it must be unique and
  // hold only letters, digits and underscores.
  const char* name;
  std::string text;
  // The expected output of each form, compared in the order EachFormEscapesItsOwnSet calls them.
  std::string json, script, literal, html, diagnostic, quoted;
};

// Lets gtest show a failing case by its name instead of dumping its raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// append_json_string appends to an existing buffer; starting from an empty one gives the whole
// encoded value, surrounding double quotes included.
std::string json_of(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

class EscapeForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(EscapeForms, EachFormEscapesItsOwnSet) {
  const FormCase& c = GetParam();
  EXPECT_EQ(json_of(c.text), c.json);
  EXPECT_EQ(escape_data(c.text), c.script);
  EXPECT_EQ(js_string_literal(c.text), c.literal);
  EXPECT_EQ(escape_html(c.text), c.html);
  EXPECT_EQ(diagnostic_text(c.text), c.diagnostic);
  EXPECT_EQ(diagnostic_quoted(c.text), c.quoted);
}

TEST_P(EscapeForms, DiagnosticFormsAreOneLineOfValidPrintableText) {
  for (const std::string& line : {diagnostic_text(GetParam().text), diagnostic_quoted(GetParam().text)}) {
    EXPECT_TRUE(is_valid_utf8(line)) << line;
    // Rejects every C0 control, including newline and tab, and DEL; bytes from 0x80 up are allowed
    // because UTF-8 multi-byte sequences need them.
    for (unsigned char byte : line) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << line;
    // U+0085 (NEL) encoded in UTF-8, which some readers treat as a line break.
    EXPECT_EQ(line.find("\xC2\x85"), std::string::npos);
    // U+2028 LINE SEPARATOR in UTF-8; it must be escaped like NEL.
    EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, EscapeForms,
    ::testing::Values(
        FormCase{"plain", "plain ünïcode 🐛", "\"plain ünïcode 🐛\"", "plain ünïcode 🐛",
                 "'plain ünïcode 🐛'", "plain ünïcode 🐛", "plain ünïcode 🐛",
                 "\"plain ünïcode 🐛\""},
        FormCase{"quotes", R"(a"b'c\d)", R"("a\"b'c\\d")", R"(a"b\'c\\d)",
                 R"('a\u0022b\u0027c\\d')", "a&quot;b&#39;c\\d", R"(a"b'c\d)",
                 R"("a\"b'c\\d")"},
        FormCase{"markup", "<b>&amp;</b>", "\"<b>&amp;</b>\"", "<b>&amp;</b>",
                 "'\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e'",
                 "&lt;b&gt;&amp;amp;&lt;/b&gt;", "<b>&amp;</b>", "\"<b>&amp;</b>\""},
        FormCase{"line_breaks", "a\nb\r\tc", "\"a\\nb\\r\\tc\"", "a\\nb\\r\tc",
                 "'a\\u000ab\\u000d\\u0009c'", "a\nb\r\tc", "a\\nb\\r\\tc",
                 "\"a\\nb\\r\\tc\""},
        // A terminal's clipboard command and colour, then a forged line.
        FormCase{"terminal", "x\x1b]52;c;QQ==\x07\x1b[31m\nWarning: forged",
                 "\"x\\u001b]52;c;QQ==\\u0007\\u001b[31m\\nWarning: forged\"",
                 "x\x1b]52;c;QQ==\x07\x1b[31m\\nWarning: forged",
                 "'x\\u001b]52;c;QQ==\\u0007\\u001b[31m\\u000aWarning: forged'",
                 "x\x1b]52;c;QQ==\x07\x1b[31m\nWarning: forged",
                 "x\\u{1b}]52;c;QQ==\\u{7}\\u{1b}[31m\\nWarning: forged",
                 "\"x\\u{1b}]52;c;QQ==\\u{7}\\u{1b}[31m\\nWarning: forged\""},
        FormCase{"nul_and_del", std::string("a\0b\x7f", 4), "\"a\\u0000b\x7f\"",
                 std::string("a\0b\x7f", 4), "'a\\u0000b\\u007f'", std::string("a\0b\x7f", 4),
                 "a\\0b\\u{7f}", "\"a\\0b\\u{7f}\""},
        FormCase{"c1_and_separators", "\xC2\x85\xC2\x9B" "1\xE2\x80\xA8" "2\xE2\x80\xA9",
                 "\"\xC2\x85\xC2\x9B" "1\xE2\x80\xA8" "2\xE2\x80\xA9\"",
                 "\xC2\x85\xC2\x9B" "1\xE2\x80\xA8" "2\xE2\x80\xA9",
                 "'\xC2\x85\xC2\x9B" "1\\u20282\\u2029'",
                 "\xC2\x85\xC2\x9B" "1\xE2\x80\xA8" "2\xE2\x80\xA9",
                 "\\u{85}\\u{9b}1\\u{2028}2\\u{2029}", "\"\\u{85}\\u{9b}1\\u{2028}2\\u{2029}\""},
        // A lone continuation byte, a lead byte cut short, an overlong slash.
        FormCase{"not_utf8", "a\x80" "b\xE2\x80" "c\xC0\xAF", "\"a\x80" "b\xE2\x80" "c\xC0\xAF\"",
                 "a\x80" "b\xE2\x80" "c\xC0\xAF", "'a\x80" "b\xE2\x80" "c\xC0\xAF'",
                 "a\x80" "b\xE2\x80" "c\xC0\xAF", "a\\x{80}b\\x{e2}\\x{80}c\\x{c0}\\x{af}",
                 "\"a\\x{80}b\\x{e2}\\x{80}c\\x{c0}\\x{af}\""},
        FormCase{"empty", "", "\"\"", "", "''", "", "", "\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavix
