/*
 * Tests build_message_page, which fills an HTML template for a message box from MessageBoxOptions,
 * along with escape_html and button_html. Helpers cut pieces out of the generated page by
 * searching for fixed markers: the #content div, the pre block holding a plain message, the style
 * sheet and the body's script. Each test can then check one option against the part of the page
 * that uses it. The cases cover escaping, how line breaks split a message into lines, button
 * labels and order, the input field, number formatting for zoom and timeout, and that placeholder
 * names in caller text stay unexpanded.
 */
#include "page/message_page.hpp"
#include "base/text_escape.hpp"

#include <gtest/gtest.h>


#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavix {
namespace {

// The exact opening tag of the block a plain message goes into; shown_message finds the message by
// matching it byte for byte.
constexpr std::string_view kPreOpen =
    "<pre style='font-family: monospace; white-space: pre-wrap; margin: 0;'>";

// Text of the #content element.
std::string content_of(const std::string& page) {
  const std::string open = "<div id=\"content\">";
  const auto start = page.find(open);
  EXPECT_NE(start, std::string::npos);
  // Ends at the first "</div>" after the opening, so the content is assumed to hold no nested div.
  const auto end = page.find("</div>", start);
  return page.substr(start + open.size(), end - start - open.size());
}

// What a message shows once placed in the page, or "<no pre>".
std::string shown_message(const MessageBoxOptions& options) {
  const std::string page = build_message_page(options);
  const auto start = page.find(kPreOpen);
  // A marker instead of a failure, so a test can compare a missing block like any other result.
  if (start == std::string::npos) return "<no pre>";
  const auto end = page.find("</pre>", start);
  return page.substr(start + kPreOpen.size(), end - start - kPreOpen.size());
}

// One shown line of a message: a block that takes its direction from its
// own text. An empty line holds a break, so it keeps its height.
std::string line_of(std::string_view html) {
  // For example, line_of("") gives the span holding "<br>", and line_of("a") the span holding "a".
  return "<span class=\"pavix-line\" dir=\"auto\">" + std::string(html.empty() ? "<br>" : html) +
         "</span>";
}

MessageBoxOptions with_message(std::string message) {
  MessageBoxOptions options;
  options.message = std::move(message);
  return options;
}

TEST(MessagePageEscape, EscapesTheFiveCharactersAmpersandFirst) {
  EXPECT_EQ(escape_html("a<b & c"), "a&lt;b &amp; c");
  EXPECT_EQ(escape_html("\"x\" 'y' >"), "&quot;x&quot; &#39;y&#39; &gt;");
  // "&amp;" becoming "&amp;amp;" shows the ampersand is replaced before the other four and that an
  // existing entity is escaped again.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  // Characters outside the five pass through unchanged, multibyte ones included.
  EXPECT_EQ(escape_html("plain ünïcode"), "plain ünïcode");
  EXPECT_EQ(escape_html(""), "");
}

TEST(MessagePageContent, MessageIsEscapedAndLineFeedsBecomeBreaks) {
  EXPECT_EQ(shown_message(with_message("a<b & c")), line_of("a&lt;b &amp; c"));
  EXPECT_EQ(shown_message(with_message("line1\nline2")), line_of("line1") + line_of("line2"));
  // CR LF, like a lone CR, is one break.
  // A final break ends the last line and starts no new one.
  EXPECT_EQ(shown_message(with_message("a\r\nb\n\n")), line_of("a") + line_of("b") + line_of(""));
  EXPECT_EQ(shown_message(with_message("a\rb\r\n\r\nc")),
            line_of("a") + line_of("b") + line_of("") + line_of("c"));
  // An empty message gives no lines at all, while "\n" gives one empty line.
  EXPECT_EQ(shown_message(with_message("")), "");
  EXPECT_EQ(shown_message(with_message("\n")), line_of(""));
}

TEST(MessagePageContent, HtmlWinsUnescapedAndNeitherGivesEmptyContent) {
  MessageBoxOptions options = with_message("ignored");
  options.html = "<b>bold & raw</b>";
  // When html is set it replaces the message entirely and is placed without escaping.
  EXPECT_EQ(content_of(build_message_page(options)), "<b>bold & raw</b>");

  EXPECT_EQ(content_of(build_message_page(MessageBoxOptions{})), "");
}

TEST(MessagePageButtons, OnlyTwoLetterOkLabelsAreGreen) {
  struct Case {
    const char* label;
    bool green;
  };
  // Green only when the label is exactly two letters spelling ok in any case. A leading space,
  // trailing punctuation or a longer word rules it out.
  const Case cases[] = {{"OK", true},    {"ok", true},    {"Ok", true},   {"oK", true},
                        {"OK!", false},  {" OK", false},  {"Okay", false}, {"O", false},
                        {"", false},     {"Cancel", false}};
  for (const auto& c : cases) {
    const std::string html = button_html(c.label);
    EXPECT_EQ(html.find("class=\"ok-button\"") != std::string::npos, c.green) << c.label;
  }
}

TEST(MessagePageButtons, LabelIsEscapedForTheHandlerAndForTheText) {
  EXPECT_EQ(button_html("OK"),
            "<button class=\"ok-button\" onclick=\"sendResult('OK')\">OK</button>");
  // The label appears twice. In the onclick string, &, <, >, both quotes and the backslash are
  // written as JavaScript escapes. In the text it is HTML-escaped, where a backslash needs no
  // escape and stays single.
  EXPECT_EQ(button_html("a&<>\"'\\"),
            "<button onclick=\"sendResult('a\\u0026\\u003c\\u003e\\u0022\\u0027\\\\')\">"
            "a&amp;&lt;&gt;&quot;&#39;\\</button>");
  // Only the default (last) button has the primary look.
  EXPECT_EQ(button_html("No", false),
            "<button class=\"secondary\" onclick=\"sendResult('No')\">No</button>");
  // The ok-button class and the secondary class combine when an OK-like label is not the default
  // button.
  EXPECT_EQ(button_html("ok", false),
            "<button class=\"ok-button secondary\" onclick=\"sendResult('ok')\">ok</button>");
}

TEST(MessagePageButtons, RowKeepsOrderAndEmptyListGivesNoButtons) {
  MessageBoxOptions options;
  options.buttons = {"Yes", "No"};
  const std::string page = build_message_page(options);
  // The buttons keep their order, joined by a newline and the template's indentation. Only the
  // last one is built without the secondary look.
  EXPECT_NE(page.find(button_html("Yes", false) + "\n                " + button_html("No")),
            std::string::npos);

  options.buttons.clear();
  // An empty list leaves no button element in the page at all.
  EXPECT_EQ(build_message_page(options).find("<button"), std::string::npos);
}

TEST(MessagePageInput, FieldExistsOnlyWithAllowInput) {
  MessageBoxOptions options;
  // By default no input field is added.
  EXPECT_EQ(build_message_page(options).find("id=\"inputField\""), std::string::npos);

  options.allowInput = true;
  // With input on, the field starts empty with an empty placeholder and is labelled by the content
  // div.
  EXPECT_NE(build_message_page(options).find(
                "<input type=\"text\" id=\"inputField\" dir=\"auto\" value=\"\" placeholder=\"\" "
                "aria-labelledby=\"content\" autocomplete=\"off\" />"),
            std::string::npos);

  options.defaultValue = "say \"hi\"";
  options.inputPlaceholder = "<name>";
  // Both value and placeholder are HTML-escaped, so a quote cannot end the attribute early.
  EXPECT_NE(build_message_page(options).find(
                "value=\"say &quot;hi&quot;\" placeholder=\"&lt;name&gt;\" "),
            std::string::npos);
}

// The text between the first `open` and the `close` after it.
std::string between(const std::string& page, std::string_view open, std::string_view close) {
  const auto start = page.find(open);
  EXPECT_NE(start, std::string::npos) << open;
  const auto end = page.find(close, start);
  EXPECT_NE(end, std::string::npos) << close;
  // Records a failure when either marker is missing, naming that marker.
  return page.substr(start + open.size(), end - start - open.size());
}

TEST(MessagePageSubstitution, ZoomIsPlainDecimalWithoutExponent) {
  struct Case {
    std::optional<double> zoom;
    std::string text;
  };
  // Zoom is written as plain decimal text at full precision and never with an exponent. For
  // example, 1e21 becomes 1 followed by 21 zeros, and 5e-324 is written out with 323 zeros after
  // the point. An unset zoom gives 100.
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
    MessageBoxOptions options;
    options.zoom = c.zoom;
    const std::string page = build_message_page(options);
    // The same text must appear both in the CSS zoom rule and in the script's Number('...') call,
    // so style and script read one value.
    EXPECT_NE(page.find("zoom: " + c.text + "%;"), std::string::npos) << c.text;
    EXPECT_NE(page.find("Number('" + c.text + "')"), std::string::npos) << c.text;
  }
}

TEST(MessagePageSubstitution, TimeoutIsDecimalOrZero) {
  MessageBoxOptions options;
  auto remaining = [&] {
    return between(build_message_page(options), "var remaining = ", ";");
  };
  // An unset timeout is written as 0.
  EXPECT_EQ(remaining(), "0");
  options.timeout = 10;
  EXPECT_EQ(remaining(), "10");
  options.timeout = std::numeric_limits<std::uint64_t>::max();
  // The largest uint64_t value is written out in full, with no wrap or exponent.
  EXPECT_EQ(remaining(), "18446744073709551615");
}

// Placeholders are taken from the template only: a caller's text holding one
// of their names shows that name, wherever the text lands.
TEST(MessagePageSubstitution, CallerTextIsNeverExpanded) {
  // The names of the template's placeholders, used as caller text to show that none of them is
  // expanded.
  const std::string names =
      "{TITLE}|{CONTENT}|{INPUT}|{BUTTONS}|{DEFAULT_BUTTON}|{TIMEOUT_SECONDS}|{AUTO_SIZE}|{RESET}";
  MessageBoxOptions options = with_message(names);
  options.title = "{CONTENT}";
  options.buttons = {"{BUTTONS}", "{DEFAULT_BUTTON}"};
  options.allowInput = true;
  options.defaultValue = "{INPUT}";
  options.timeout = 7;
  options.autoSize = true;
  const std::string page = build_message_page(options);
  // The message shows the names literally, escaped like any text, as a single line.
  EXPECT_EQ(shown_message(options), line_of(names));
  EXPECT_NE(page.find("<title>{CONTENT}</title>"), std::string::npos);
  EXPECT_NE(page.find(">{BUTTONS}</button>"), std::string::npos);
  EXPECT_NE(page.find("value=\"{INPUT}\""), std::string::npos);
  // The second "<button" after the first is also the last one, so exactly two buttons exist. The
  // labels that look like placeholders added none.
  EXPECT_EQ(page.find("<button", page.find("<button") + 1), page.rfind("<button"))
      << "exactly two buttons";

  // With the message cleared and html set to the same names, the raw html also reaches the content
  // unchanged.
  options.message.reset();
  options.html = names;
  EXPECT_EQ(content_of(build_message_page(options)), names);
}

TEST(MessagePageSubstitution, TitleIsEscapedInTheTitleElement) {
  MessageBoxOptions options;
  options.title = "Q&A </title><script>x()</script>";
  // Escaping the title stops "</title>" in it from closing the element and letting the script
  // after it run.
  EXPECT_NE(build_message_page(options).find(
                "<title>Q&amp;A &lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;</title>"),
            std::string::npos);
}

TEST(MessagePageSubstitution, DeadlineReachesTheCountdown) {
  MessageBoxOptions options;
  options.timeout = 5;
  // Without a second argument the deadline is 0. The second argument is written as given, digit
  // for digit.
  EXPECT_NE(build_message_page(options).find("var deadline = 0;"), std::string::npos);
  EXPECT_NE(build_message_page(options, 1700000000123).find("var deadline = 1700000000123;"),
            std::string::npos);
}

std::string style_of(const std::string& page) { return between(page, "<style>", "</style>"); }
// The body's script; the head's one only catches the window keys.
std::string script_of(const std::string& page) {
  // The search starts at "<body" because the head has a script of its own.
  return between(page.substr(page.find("<body")), "<script>", "</script>");
}

// Each option must reach the part of the page that acts on it, and the style
// sheet may differ from the default one only in the body's zoom.
TEST(MessagePageOptions, EachOptionLandsInThePartThatUsesIt) {
  struct Case {
    const char* name;
    // Each case's lambda captures nothing, so it converts to this plain function pointer.
    void (*set)(MessageBoxOptions&);
    std::string zoom;  // the body rule's zoom percentage
    std::vector<std::string> script;
  };
  const Case cases[] = {
      {"defaults", [](MessageBoxOptions&) {}, "100",
       {"window.pavixConfig = { escapeCloses: true, reset: false };", "var remaining = 0;",
        "var autoSize = false;", "var fullscreen = false;", "Number('100')"}},
      {"escapeCloses off", [](MessageBoxOptions& o) { o.escapeCloses = false; }, "100",
       {"window.pavixConfig = { escapeCloses: false, reset: false };"}},
      {"reset on", [](MessageBoxOptions& o) { o.reset = true; }, "100",
       {"window.pavixConfig = { escapeCloses: true, reset: true };"}},
      {"autoSize on", [](MessageBoxOptions& o) { o.autoSize = true; }, "100",
       {"var autoSize = true;", "var fullscreen = false;"}},
      {"fullscreen on", [](MessageBoxOptions& o) { o.fullscreen = true; }, "100",
       {"var autoSize = false;", "var fullscreen = true;"}},
      {"zoom 150", [](MessageBoxOptions& o) { o.zoom = 150.0; }, "150", {"Number('150')"}},
      {"zoom 125.5", [](MessageBoxOptions& o) { o.zoom = 125.5; }, "125.5", {"Number('125.5')"}},
      {"timeout 10", [](MessageBoxOptions& o) { o.timeout = 10; }, "100",
       {"var remaining = 10;"}},
      {"everything at once",
       [](MessageBoxOptions& o) {
         o.escapeCloses = false;
         o.reset = true;
         o.autoSize = true;
         o.fullscreen = true;
         o.zoom = 80.0;
       },
       "80",
       {"window.pavixConfig = { escapeCloses: false, reset: true };", "var autoSize = true;",
        "var fullscreen = true;", "Number('80')"}},
  };
  const std::string default_style = style_of(build_message_page(MessageBoxOptions{}));
  const std::string default_zoom = "zoom: 100%;";
  // Asserts that the default zoom rule sits inside the body rule before using it as the one part
  // allowed to change.
  ASSERT_NE(between(default_style, "body {", "}").find(default_zoom), std::string::npos);
  for (const auto& c : cases) {
    MessageBoxOptions options;
    c.set(options);
    const std::string page = build_message_page(options);
    std::string expected_style = default_style;
    // Starts from the default sheet and swaps only the zoom, so any other difference in the style
    // fails the comparison.
    expected_style.replace(expected_style.find(default_zoom), default_zoom.size(),
                           "zoom: " + c.zoom + "%;");
    EXPECT_EQ(style_of(page), expected_style) << c.name;
    const std::string script = script_of(page);
    for (const auto& fragment : c.script) {
      EXPECT_NE(script.find(fragment), std::string::npos) << c.name << ": " << fragment;
    }
  }
}

TEST(MessagePageStructure, NoPlaceholderIsLeftAndPartsComeInOrder) {
  MessageBoxOptions options = with_message("hello");
  options.allowInput = true;
  const std::string page = build_message_page(options);
  for (const char* placeholder :
       {"{TITLE}", "{CONTENT}", "{INPUT}", "{BUTTONS}", "{AUTO_SIZE}", "{FULLSCREEN}",
        "{ESCAPE_CLOSES}", "{RESET}", "{ZOOM_PERCENT}", "{TIMEOUT_SECONDS}",
        "{DEADLINE_MS}"}) {
    // Every placeholder must be replaced, including those the options above left at their
    // defaults.
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  }
  std::size_t previous = 0;
  for (const char* part : {"<meta charset=\"UTF-8\">", "<title>", "<style>",
                           "<body tabindex=\"-1\">", "<div id=\"content\">",
                           "id=\"inputField\" dir=\"auto\" value=", "<div id=\"buttons\">",
                           "<div id=\"countdown\" role=\"timer\"></div>", "<script>", "</script>"}) {
    // Each search starts where the last part was found, so the parts must appear in the listed
    // order.
    const auto at = page.find(part, previous);
    ASSERT_NE(at, std::string::npos) << part;
    previous = at;
  }
}

}  // namespace
}  // namespace pavix
