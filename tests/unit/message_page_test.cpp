#include "page/message_page.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace pavix {
namespace {

constexpr std::string_view kPreOpen =
    "<pre style='font-family: monospace; white-space: pre-wrap; margin: 0;'>";

// Text of the #content element.
std::string content_of(const std::string& page) {
  const std::string open = "<div id=\"content\">";
  const auto start = page.find(open);
  EXPECT_NE(start, std::string::npos);
  const auto end = page.find("</div>", start);
  return page.substr(start + open.size(), end - start - open.size());
}

// What a message shows once placed in the page, or "<no pre>".
std::string shown_message(const MessageBoxOptions& options) {
  const std::string page = build_message_page(options);
  const auto start = page.find(kPreOpen);
  if (start == std::string::npos) return "<no pre>";
  const auto end = page.find("</pre>", start);
  return page.substr(start + kPreOpen.size(), end - start - kPreOpen.size());
}

MessageBoxOptions with_message(std::string message) {
  MessageBoxOptions options;
  options.message = std::move(message);
  return options;
}

TEST(MessagePageEscape, EscapesTheFiveCharactersAmpersandFirst) {
  EXPECT_EQ(escape_html("a<b & c"), "a&lt;b &amp; c");
  EXPECT_EQ(escape_html("\"x\" 'y' >"), "&quot;x&quot; &#39;y&#39; &gt;");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("plain ünïcode"), "plain ünïcode");
  EXPECT_EQ(escape_html(""), "");
}

TEST(MessagePageContent, MessageIsEscapedAndLineFeedsBecomeBreaks) {
  EXPECT_EQ(shown_message(with_message("a<b & c")), "a&lt;b &amp; c");
  EXPECT_EQ(shown_message(with_message("line1\nline2")), "line1<br>line2");
  EXPECT_EQ(shown_message(with_message("a\r\nb\n\n")), "a\r<br>b<br><br>");
}

TEST(MessagePageContent, HtmlWinsUnescapedAndNeitherGivesEmptyContent) {
  MessageBoxOptions options = with_message("ignored");
  options.html = "<b>bold & raw</b>";
  EXPECT_EQ(content_of(build_message_page(options)), "<b>bold & raw</b>");

  EXPECT_EQ(content_of(build_message_page(MessageBoxOptions{})), "");
}

TEST(MessagePageButtons, OnlyTwoLetterOkLabelsAreGreen) {
  struct Case {
    const char* label;
    bool green;
  };
  const Case cases[] = {{"OK", true},    {"ok", true},    {"Ok", true},   {"oK", true},
                        {"OK!", false},  {" OK", false},  {"Okay", false}, {"O", false},
                        {"", false},     {"Cancel", false}};
  for (const auto& c : cases) {
    const std::string html = button_html(c.label);
    EXPECT_EQ(html.find("class=\"ok-button\"") != std::string::npos, c.green) << c.label;
  }
}

TEST(MessagePageButtons, LabelIsEscapedInHandlerAndText) {
  EXPECT_EQ(button_html("OK"),
            "<button class=\"ok-button\" onclick=\"sendResult('OK')\">OK</button>");
  EXPECT_EQ(button_html("a&<>\"'"),
            "<button onclick=\"sendResult('a&amp;&lt;&gt;&quot;&#39;')\">"
            "a&amp;&lt;&gt;&quot;&#39;</button>");
}

TEST(MessagePageButtons, RowKeepsOrderAndEmptyListGivesNoButtons) {
  MessageBoxOptions options;
  options.buttons = {"Yes", "No"};
  const std::string page = build_message_page(options);
  EXPECT_NE(page.find(button_html("Yes") + "\n                " + button_html("No")),
            std::string::npos);

  options.buttons.clear();
  EXPECT_EQ(build_message_page(options).find("<button"), std::string::npos);
}

TEST(MessagePageInput, FieldExistsOnlyWithAllowInput) {
  MessageBoxOptions options;
  EXPECT_EQ(build_message_page(options).find("id=\"inputField\""), std::string::npos);

  options.allowInput = true;
  EXPECT_NE(build_message_page(options).find(
                "<input type=\"text\" id=\"inputField\" value=\"\" placeholder=\"\" />"),
            std::string::npos);

  options.defaultValue = "say \"hi\"";
  options.inputPlaceholder = "<name>";
  EXPECT_NE(build_message_page(options).find(
                "value=\"say &quot;hi&quot;\" placeholder=\"&lt;name&gt;\" />"),
            std::string::npos);
}

TEST(MessagePageSubstitution, ZoomIsPlainDecimalWithoutExponent) {
  struct Case {
    std::optional<double> zoom;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "100"},
      {150.0, "150"},
      {125.5, "125.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {-75.25, "-75.25"},
      {1e21, "1" + std::string(21, '0')},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) {
    MessageBoxOptions options = with_message("{ZOOM_PERCENT}");
    options.zoom = c.zoom;
    EXPECT_EQ(shown_message(options), c.text);
    EXPECT_NE(build_message_page(options).find("zoom: " + c.text + "%;"), std::string::npos);
  }
}

TEST(MessagePageSubstitution, TimeoutIsDecimalOrZero) {
  MessageBoxOptions options = with_message("{TIMEOUT_SECONDS}");
  EXPECT_EQ(shown_message(options), "0");
  options.timeout = 10;
  EXPECT_EQ(shown_message(options), "10");
  options.timeout = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(shown_message(options), "18446744073709551615");
}

TEST(MessagePageSubstitution, LaterStepsReachInsertedTextEarlierOnesDoNot) {
  MessageBoxOptions options =
      with_message("{TITLE}|{DEFAULT_BUTTON}|{TIMEOUT_SECONDS}|{AUTO_SIZE}|{RESET}");
  options.title = "T";
  options.buttons = {"Go & see", "Stop"};
  options.timeout = 7;
  options.autoSize = true;
  // The first label goes in unescaped, though the message around it was escaped.
  EXPECT_EQ(shown_message(options), "{TITLE}|Go & see|7|true|false");

  options.buttons.clear();
  EXPECT_EQ(shown_message(options), "{TITLE}|Cancel|7|true|false");
}

TEST(MessagePageSubstitution, TitleIsInsertedUnchanged) {
  MessageBoxOptions options;
  options.title = "Q&A <1>";
  EXPECT_NE(build_message_page(options).find("<title>Q&A <1></title>"), std::string::npos);
}

TEST(MessagePageStructure, NoPlaceholderIsLeftAndPartsComeInOrder) {
  MessageBoxOptions options = with_message("hello");
  options.allowInput = true;
  const std::string page = build_message_page(options);
  for (const char* placeholder :
       {"{TITLE}", "{CONTENT}", "{INPUT}", "{BUTTONS}", "{AUTO_SIZE}", "{FULLSCREEN}",
        "{ESCAPE_CLOSES}", "{RESET}", "{ZOOM_PERCENT}", "{DEFAULT_BUTTON}", "{TIMEOUT_SECONDS}"}) {
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  }
  std::size_t previous = 0;
  for (const char* part : {"<meta charset=\"UTF-8\">", "<title>", "<style>",
                           "<body tabindex=\"0\">", "<div id=\"content\">",
                           "id=\"inputField\" value=", "<div id=\"buttons\">",
                           "<div id=\"countdown\"></div>", "<script>", "</script>"}) {
    const auto at = page.find(part, previous);
    ASSERT_NE(at, std::string::npos) << part;
    previous = at;
  }
}

}  // namespace
}  // namespace pavix
