/*
 * Tests the MessageBoxResult record in each direction. result_to_json writes members in a fixed
 * order and omits absent ones. parse_result accepts either an object or a seven-element array and
 * reports errors naming the field, the type or the position. describe_result gives a readable
 * dump, and write_result_line writes one JSON line to standard output. accept runs parse_result
 * and hands the outcome with its text to testing::accepted to obtain the record.
 */
#include "records/result.hpp"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "launch_test_support.hpp"

namespace pavix {
namespace {

// Only button is set; every other member stays absent and so is left out of the JSON.
MessageBoxResult pressed(std::string button) {
  MessageBoxResult result;
  result.button = std::move(button);
  return result;
}

MessageBoxResult accept(std::string_view text) {
  return testing::accepted(parse_result(text), text);
}

// The order is button, value, form, closed, dismissed, timeout, debug. A false boolean is still
// written (dismissed:false) because it is present, and debug keeps a negative width as given.
TEST(ResultToJson, WritesMembersInOrderAndLeavesAbsentOnesOut) {
  EXPECT_EQ(result_to_json(pressed("OK")), R"({"button":"OK"})");

  MessageBoxResult full = pressed("B");
  full.value = "v";
  full.form = nlohmann::json{{"k", 1}};
  full.closed = true;
  full.dismissed = false;
  full.timeout = true;
  full.debug = DebugInfo{"<p>\n</p>", -5, 400, true};
  EXPECT_EQ(result_to_json(full),
            R"({"button":"B","value":"v","form":{"k":1},"closed":true,"dismissed":false,)"
            R"("timeout":true,"debug":{"html":"<p>\n</p>","width":-5,"height":400,"autoSize":true}})");
}

// DEL and non-ASCII characters pass through raw; only quote, backslash and bytes below 0x20 are
// escaped. The NUL is pushed on separately because a string literal would end at it.
TEST(ResultToJson, EscapesOnlyQuoteBackslashAndControlCharacters) {
  MessageBoxResult result = pressed("a\"b\\c\b\f\n\r\t\x01\x1f\x7f é 🐛 \xe2\x80\xa8");
  result.button.push_back('\0');
  EXPECT_EQ(result_to_json(result),
            "{\"button\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 🐛 \xe2\x80\xa8\\u0000\"}");
}

TEST(ResultToJson, FormIsWrittenFromItsParsedValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},
      {R"([1,-2,18446744073709551615,-9223372036854775808])",
       R"([1,-2,18446744073709551615,-9223372036854775808])"},
      {R"([1.5,150.0,1e2,0.1,1e-7,1.5e300,-0.0,123456789.125])",
       R"([1.5,150.0,100.0,0.1,1e-7,1.5e300,-0.0,123456789.125])"},
      {R"([null,true,false,"x\u0000\u007f\"",{"n":{"m":[]}}])",
       "[null,true,false,\"x\\u0000\x7f\\\"\",{\"n\":{\"m\":[]}}]"},
      {R"("plain")", R"("plain")"},
  };
  for (const auto& [form, written] : cases) {
    MessageBoxResult result = accept(std::string(R"({"button":"OK","form":)") + form + "}");
    EXPECT_EQ(result_to_json(result), std::string(R"({"button":"OK","form":)") + written + "}")
        << form;
  }
}

TEST(ParseResult, AcceptedMessages) {
  // A null member counts as absent, and an unknown member such as "extra" is skipped.
  MessageBoxResult nulls = accept(
      R"({"closed":null,"button":"OK","value":null,"form":null,"extra":[{"x":1}],"debug":null})");
  EXPECT_EQ(result_to_json(nulls), R"({"button":"OK"})");

  // Array positions follow the object order. The null fourth element leaves closed out, while true
  // and false set dismissed and timeout.
  MessageBoxResult array = accept(R"(["Yes","typed",{"a":1},null,true,false,null])");
  EXPECT_EQ(result_to_json(array),
            R"({"button":"Yes","value":"typed","form":{"a":1},"dismissed":true,"timeout":false})");

  MessageBoxResult with_debug =
      accept(R"({"button":"OK","debug":{"autoSize":false,"html":"h","height":2,"width":1}})");
  ASSERT_TRUE(with_debug.debug);
  EXPECT_EQ(with_debug.debug->html, "h");
  EXPECT_EQ(with_debug.debug->height, 2);
  EXPECT_TRUE(accept(R"({"button":"OK","debug":["h",1,2,true]})").debug);
}

TEST(ParseResult, RejectedMessages) {
  // Each text is paired with a fragment that must appear in the rejection message.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `button`"},
      {R"({"value":"x"})", "missing field `button`"},
      {R"({"button":"a","button":"b"})", "duplicate field `button`"},
      {R"({"button":"a","value":null,"value":"x"})", "duplicate field `value`"},
      {R"({"button":"OK","debug":{"html":"x"}})", "missing field `width`"},
      {R"({"button":"OK","debug":{"width":1,"height":2,"autoSize":true}})",
       "missing field `html`"},
      {R"({"button":"OK","debug":["x",1,2]})", "struct DebugInfo with 4 elements"},
      {R"({"button":"OK","debug":"x"})", "expected struct DebugInfo"},
      {R"(["OK"])", "invalid length 1, expected struct MessageBoxResult with 7 elements"},
      {R"(["OK",null,null,null,null,null,null,null])", "struct MessageBoxResult with 7 elements"},
      {R"({"button":1})", "invalid type: integer `1`, expected a string"},
      {R"({"button":"OK","closed":"yes"})", "expected a boolean"},
      {R"("OK")", "expected struct MessageBoxResult"},
      {R"({"button":"OK"} {})", "trailing characters"},
      {R"({"button":"OK","form":{)", "EOF while parsing an object"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    testing::expect_rejected(parse_result(text), fragment);
  }
}

// Long and deep values: the form comes back whole, and a long member that is
// skipped leaves the position of a later error exact.
TEST(ParseResult, LongAndDeepValues) {
  // A list of 100000 entries with an object every 1000, long enough to test both a full round trip
  // and the skipping of a long member.
  std::string list = "[";
  for (int i = 0; i < 100000; ++i) {
    list += i % 1000 == 0 ? "{\"k\":[" + std::to_string(i) + "]}," : std::to_string(i % 10) + ",";
  }
  list += "\"end\"]";
  // 128 levels in all, the deepest that is read, counting the record's own braces.
  const std::string deep = std::string(125, '[') + "{\"a\":[]}" + std::string(125, ']');
  for (const std::string& form : {list, deep}) {
    const std::string text = R"({"button":"OK","form":)" + form + "}";
    EXPECT_EQ(result_to_json(accept(text)), text);
  }

  // The long list is skipped as an unknown member, yet the type error on the next line still
  // reports column 10: "button": takes nine characters and the 1 follows.
  const std::string skipped = "{\"extra\":" + list + ",\n\"button\":1}";
  testing::expect_rejected(parse_result(skipped),
                           "invalid type: integer `1`, expected a string at line 2 column 10");
}

// The dump must name all seven members, even those left unset.
TEST(DescribeResult, NamesAllSevenMembers) {
  MessageBoxResult result = pressed("OK");
  result.closed = true;
  std::string dump = describe_result(result);
  for (const char* name :
       {"button: \"OK\"", "value:", "form:", "closed: true", "dismissed:", "timeout:", "debug:"}) {
    EXPECT_NE(dump.find(name), std::string::npos) << name << " in " << dump;
  }
}

// Standard output points at the pipe only inside the block. The write end is then closed so
// read_all reaches end of file.
TEST(WriteResultLine, WritesOneLineToStandardOutput) {
  testing::Pipe pipe;
  {
    testing::FdRedirect redirect(STDOUT_FILENO, pipe.write_end.get());
    MessageBoxResult result = pressed("OK");
    result.value = "x";
    write_result_line(result);
  }
  pipe.write_end.reset();
  EXPECT_EQ(testing::read_all(pipe.read_end.get()), "{\"button\":\"OK\",\"value\":\"x\"}\n");
}

// Closing the read end first makes the write fail. The test passes if write_result_line returns,
// and the earlier SIGPIPE handler is restored afterwards.
TEST(WriteResultLine, SurvivesAReaderThatHasGone) {
  // The process runs with SIGPIPE ignored, so the write fails with EPIPE.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  testing::Pipe pipe;
  pipe.read_end.reset();
  {
    testing::FdRedirect redirect(STDOUT_FILENO, pipe.write_end.get());
    write_result_line(pressed("OK"));
  }
  std::signal(SIGPIPE, previous);
  SUCCEED();
}

}  // namespace
}  // namespace pavix
