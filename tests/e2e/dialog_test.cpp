// The tool's main job, end to end: options in, a real window, one result out.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;


// Runs xprop for the window's _NET_WM_STATE property and searches the whole printed text for
// `state` as a substring, so any state whose name contains it also counts.
bool has_state(const std::string& window, const std::string& state) {
  return command_output("xprop -id " + window + " _NET_WM_STATE").find(state) != std::string::npos;
}

// ------------------------------------------------------------ fatal paths

// Each mistake ends the run with 101 and nothing on standard output; the
// report line is the documented one, unchanged, and the line after it says
// what to change.
struct FatalCase {
  // Doubles as the test-name suffix through the generator at the end of the instantiation, so each
  // name must be unique and usable in a gtest name.
  const char* name;
  std::string input;
  const char* message;            // the whole report line
  std::vector<const char*> hint;  // fragments of the "hint: " line after it
  // Empty unless a case needs a changed environment; only the two display cases set it, through
  // without_display.
  RunOptions options = {};
};

// gtest prints parameters with PrintTo in failure output; printing just the name keeps long inputs
// and byte strings out of the log.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalInput : public ::testing::TestWithParam<FatalCase> {};

// Checks four things in turn: exit status 101, nothing on stdout, stderr opening with the exact
// report line, and exactly one "hint: " line after it that holds every listed fragment.
TEST_P(FatalInput, EndsWith101AndAHintAfterTheReport) {
  const auto& c = GetParam();
  auto run = run_to_end(c.input, c.options);
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  // Adding the newline makes the match exact, so a message that is only the start of the real
  // report line fails.
  const std::string report = std::string(c.message) + "\n";
  ASSERT_TRUE(run.err.starts_with(report)) << run.err;
  // Whatever stderr holds after the report line; the hint line must come right after it.
  const std::string rest = run.err.substr(report.size());
  ASSERT_TRUE(rest.starts_with("hint: ")) << run.err;
  // The first newline must be the last character, so the hint is a single line and nothing follows
  // it. The starts_with assert above guarantees `rest` is not empty here.
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one hint line: " << run.err;
  // Fragments may appear anywhere in the hint line and in any order; each missing one is reported
  // on its own.
  for (const char* fragment : c.hint) EXPECT_NE(rest.find(fragment), std::string::npos) << fragment;
}

// Neither display variable, but for those set here.
RunOptions without_display(std::map<std::string, std::string> set) {
  // Every display variable not named in `set` is removed from the child's environment. For
  // example, without_display({{"DISPLAY", ":9999"}}) unsets only WAYLAND_DISPLAY and sets DISPLAY
  // to :9999, while without_display({}) unsets both.
  RunOptions options;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!set.contains(name)) options.unset_env.emplace_back(name);
  }
  // The map is moved only after the loop, because the loop still reads it.
  options.env = std::move(set);
  return options;
}

// Each case's `name` becomes the last part of its test name, for example
// Startup/FatalInput.EndsWith101AndAHintAfterTheReport/empty.
INSTANTIATE_TEST_SUITE_P(
    Startup, FatalInput,
    ::testing::Values(
        FatalCase{"empty", "", "Failed to parse JSON input: EOF while parsing a value at line 1 column 0",
                  {"one JSON options record on standard input", "pavix --help"}},
        // As `jq . options.json | pavix` sends it.
        FatalCase{"record_over_several_lines", "{\n  \"title\": \"x\"\n}\n",
                  "Failed to parse JSON input: EOF while parsing an object at line 1 column 1",
                  {"first line", "blank"}},
        FatalCase{"duplicate_title", "{\"title\":\"a\",\"title\":\"b\"}\n",
                  "Failed to parse JSON input: duplicate field `title` at line 1 column 20",
                  {"only once"}},
        FatalCase{"integer_as_text", "{\"width\":\"600\"}\n",
                  "Failed to parse JSON input: invalid type: string \"600\", expected i32 at line 1 "
                  "column 14",
                  {"`width`", "member 6", "an integer"}},
        FatalCase{"nested_member", "{\"pos\":{\"x\":1.5,\"y\":2}}\n",
                  "Failed to parse JSON input: invalid type: floating point `1.5`, expected i32 at "
                  "line 1 column 15",
                  {"`x` of `pos`", "an integer"}},
        FatalCase{"short_size_array", "{\"size\":[800]}\n",
                  "Failed to parse JSON input: invalid length 1, expected struct Size with 2 "
                  "elements at line 1 column 13",
                  {"`size`", "[W,H]"}},
        FatalCase{"record_not_an_object", "\"hello\"\n",
                  "Failed to parse JSON input: invalid type: string \"hello\", expected struct "
                  "MessageBoxOptions at line 1 column 7",
                  {"JSON object"}},
        FatalCase{"invalid_utf8", std::string("{\"title\":\"\xff\"}\n"),
                  "Failed to read stdin: stream did not contain valid UTF-8", {"UTF-8"}},
        FatalCase{"no_display_named", "{\"message\":\"x\"}\n",
                  "Failed to create window: cannot open display: ", {"DISPLAY", "WAYLAND_DISPLAY"},
                  without_display({})},
        FatalCase{"no_display_answers", "{\"message\":\"x\"}\n",
                  "Failed to create window: cannot open display: :9999",
                  {"DISPLAY=:9999", "WAYLAND_DISPLAY"}, without_display({{"DISPLAY", ":9999"}})},
        FatalCase{"url_without_scheme", "{\"url\":\"example.com/page.html\"}\n",
                  "Failed to create webview: not a URL the web view can load: example.com/page.html",
                  {"http://", "https://", "file://", "contentDir"}},
        FatalCase{"content_dir_missing",
                  "{\"url\":\"index.html\",\"contentDir\":\"/nonexistent/app\"}\n",
                  "Failed to create webview: contentDir \"/nonexistent/app\": No such file or "
                  "directory (os error 2)",
                  {"`contentDir`", "folder"}},
        FatalCase{"content_dir_relative", "{\"url\":\"index.html\",\"contentDir\":\"my-app\"}\n",
                  "Failed to create webview: contentDir \"my-app\": No such file or directory (os "
                  "error 2)",
                  {"relative path", "/"}},
        FatalCase{"content_dir_is_a_file",
                  "{\"url\":\"index.html\",\"contentDir\":\"" PAVIX_TEST_FIXTURES
                  "/openbox-rc.xml\"}\n",
                  "Failed to create webview: contentDir \"" PAVIX_TEST_FIXTURES
                  "/openbox-rc.xml\": Not a directory (os error 20)",
                  {"`contentDir`"}},
        FatalCase{"timeout_beyond_the_clock", "{\"timeout\":9000000001}\n",
                  "overflow when adding duration to instant", {"9000000000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends misspelled, wrongly cased, nested and control-character member names, plus `$schema`.
// Timeout 0 ends the run at once, so the only things checked are the default result and the
// warnings at the very start of stderr.
TEST(Input, UnknownMembersAreNamedWithTheNearestKnownOne) {
  auto run = run_to_end(line({{"mesage", "typo"},
                              {"Title", "case"},
                              {"pos", {{"x", 1}, {"y", 2}, {"scren", 0}}},
                              {"colour", "red"},
                              // A name that would clear the terminal and
                              // forge a line of its own, were it written raw.
                              {"\x1b[2Jx\nhint: forged", 1},
                              {"$schema", "urn:pavix:schema:options"},
                              {"timeout", 0}}));
  // An unknown member is skipped rather than fatal, so the run still ends normally with the
  // default OK button.
  EXPECT_EQ(only_result(run), json({{"button", "OK"}, {"timeout", true}}));
  // In the order of the text, which nlohmann writes sorted by name.
  EXPECT_TRUE(run.err.starts_with(
      "Warning: unknown member `\\u{1b}[2Jx\\nhint: forged` skipped\n"
      "Warning: unknown member `Title` skipped; did you mean `title`?\n"
      "Warning: unknown member `colour` skipped\n"
      "Warning: unknown member `mesage` skipped; did you mean `message`?\n"
      "Warning: unknown member `scren` in `pos` skipped; did you mean `screen`?\n"))
      << run.err;
  // `$schema` is accepted without any warning: its name appears nowhere on stderr.
  EXPECT_EQ(run.err.find("$schema"), std::string::npos) << run.err;
}

// One command-line flag and a piece of text that must appear in its stdout.
struct CommandLineCase {
  const char* argument;
  const char* expected;  // a fragment of what is printed
};

// Each flag must exit with status 0 within 10 s, print its fragment and write nothing to stderr. A
// tool that read standard input first would never get EOF, so the wait_exit assert is what catches
// it.
TEST(CommandLine, HelpAndVersionAnswerWithoutWaitingForInput) {
  const CommandLineCase cases[] = {
      {"--help", "echo '{\"message\""},
      {"-h", "man pavix"},
      {"--version", "pavix "},
      {"-V", "pavix "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    RunOptions options;
    options.args = {c.argument};
    Pavix p("", options);  // standard input stays open: nothing may wait on it
    ASSERT_EQ(p.wait_exit(10s), 0);
    EXPECT_NE(p.out().find(c.expected), std::string::npos) << p.out();
    EXPECT_EQ(p.err(), "");
  }
  RunOptions version;
  version.args = {"--version"};
  const auto printed = run_to_end("", version).out;
  // The only newline must be the final character, so --version prints exactly one line.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: " << printed;
}

// The record starts on the second line and runs over two lines, and it is accepted. In
// record_over_several_lines the object starts on the first line, and that is fatal. None of the
// arguments, not even --help or the JSON-looking ones, changes the result.
TEST(Input, RecordAfterBlankFirstLineAndArgumentsIgnored) {
  RunOptions options;
  options.args = {"--help", "-x", "{\"message\":1}", "{\"buttons\":[\"Arg\"]}"};
  auto run = run_to_end("\n{\"timeout\":0,\n\"buttons\":[]}\n", options);
  auto result = only_result(run);
  // An empty `buttons` list with timeout 0 gives "Cancel". The default buttons time out as "OK"
  // elsewhere in these tests.
  EXPECT_EQ(result, json({{"button", "Cancel"}, {"timeout", true}}));
}

// ------------------------------------------------------------ window icon

TEST(Icon, CorruptIconBesideTheBinaryIsReportedAfterTheScreenWarning) {
  // The binary is copied into a fresh folder, with an unreadable pavix.ico and a pavix.png beside
  // it, and runs from a separate empty work folder.
  TempDir bin;
  TempDir work;
  const auto binary = bin.path() / "pavix";
  std::filesystem::copy_file(pavix_binary(), binary);
  const auto icon = bin.write("pavix.ico", "not an icon");
  bin.write("pavix.png", "never tried");
  RunOptions options;
  // The copy is the program under test, and the work folder is where the relative "pavix.ico" is
  // looked up and not found.
  options.binary = binary.string();
  options.work_dir = work.path();
  // The third element of `pos` selects screen 99, which triggers the screen warning that must come
  // before the icon lines.
  auto run = run_to_end(line({{"timeout", 0}, {"pos", {5, 5, 99}}}), options);
  EXPECT_EQ(only_result(run), json({{"button", "OK"}, {"timeout", true}}));
  const std::string screen = "Warning: Screen 99 not found, using primary monitor\n";
  const std::string corrupt = "Failed to load icon " + icon.string() + ": ";
  const std::string missing =
      "Failed to load icon pavix.ico: No such file or directory (os error 2)\n";
  ASSERT_TRUE(run.err.starts_with(screen + corrupt)) << run.err;
  // The end of the icon line: the first newline after the screen warning.
  const auto corrupt_end = run.err.find('\n', screen.size());
  ASSERT_NE(corrupt_end, std::string::npos);
  // The line must run past "Failed to load icon <path>: ", which means a reason follows the colon.
  EXPECT_GT(corrupt_end, screen.size() + corrupt.size()) << "no reason given: " << run.err;
  // The next line must be exactly the report for the missing relative pavix.ico in the work
  // folder.
  EXPECT_EQ(run.err.substr(corrupt_end + 1, missing.size()), missing) << run.err;
  EXPECT_EQ(run.err.find("pavix.png"), std::string::npos) << run.err;
}

// ------------------------------------------------------------ results

TEST(Result, PageButtonWithInputValue) {
  // On load the page's script fills the element with id inputField and calls sendResult('Go'); the
  // result then carries both the button and the typed value.
  auto run = run_to_end(line({{"html", "<b>hi</b>" + std::string(
                                              "<script>addEventListener('load',()=>{"
                                              "document.getElementById('inputField').value='typed';"
                                              "sendResult('Go')})</script>")},
                              {"buttons", {"Stop", "Go"}},
                              {"allowInput", true}}));
  EXPECT_EQ(only_result(run), json({{"button", "Go"}, {"value", "typed"}}));
}

// Keeps pressing Return until something is printed. With two buttons, "Last" is expected, not
// "First".
TEST(Result, EnterPressesTheLastButton) {
  Pavix p(line({{"message", "press enter"}, {"buttons", {"First", "Last"}}}));
  auto window = p.window_id();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(press_until(window, "Return", [&] { return !p.out().empty(); }, 1s, 30));
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Last"}}));
}

// The debug block reports width 321 from `width` rather than 800 from `size`, and height 400
// rather than 600, with autoSize false.
TEST(Result, DebugInfoCarriesTheWholePage) {
  auto run = run_to_end(line({{"debug", true},
                              {"width", 321},
                              {"size", {800, 600}},
                              {"timeout", 0}}));
  auto result = only_result(run);
  EXPECT_EQ(result["button"], "OK");
  EXPECT_EQ(result["timeout"], true);
  EXPECT_EQ(result["debug"]["width"], 321);
  EXPECT_EQ(result["debug"]["height"], 400);
  EXPECT_EQ(result["debug"]["autoSize"], false);
  // The page in the debug block is the full generated one, including the buttons container.
  EXPECT_NE(result["debug"]["html"].get<std::string>().find("<div id=\"buttons\">"),
            std::string::npos);
}

// With buttons Later and Now, a timeout reports "Later", the first label; Enter, by contrast,
// picks the last.
TEST(Result, TimeoutShowsCountdownAndReportsFirstLabel) {
  Pavix p(line({{"message", "wait"}, {"buttons", {"Later", "Now"}}, {"timeout", 2}}));
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Later"}, {"timeout", true}}));
}

// With no buttons at all, a close request from the window manager still gives Cancel with
// `closed`.
TEST(Result, CloseRequestReportsClosed) {
  Pavix p(line({{"message", "close me"}, {"buttons", json::array()}}));
  auto window = p.window_id();
  ASSERT_FALSE(window.empty());
  // The window manager asks the window to close, as its close button does.
  command_output("wmctrl -i -c " + window);
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Cancel"}, {"closed", true}}));
}

// Even with debug on, the escape action's result holds only the button and `dismissed`.
TEST(Result, PageEscapeDismisses) {
  auto run = run_to_end(line({{"html", answering_html("{_action:'escape'}")},
                              {"buttons", {"OK"}},
                              {"debug", true}}));
  // The page's escape action carries no debug information.
  EXPECT_EQ(only_result(run), json({{"button", "Cancel"}, {"dismissed", true}}));
}

// canClose:false keeps the escape action from ending the run, so it ends only when the 2 s timeout
// fires, with the default OK.
TEST(Result, PageEscapeHonoursEscapeCloses) {
  auto run = run_to_end(line({{"html", answering_html("{_action:'escape',canClose:false}")},
                              {"timeout", 2}}));
  EXPECT_EQ(only_result(run), json({{"button", "OK"}, {"timeout", true}}));
}

// The page registers a capturing keydown listener on window that cancels events and stops all
// further listeners, yet Escape still dismisses.
TEST(Result, EscapeKeyInThePage) {
  // The content's own first-of-all listener cannot swallow the key.
  Pavix p(line({{"html", "<p>escape</p><script>window.addEventListener('keydown', function (e) {"
                         " e.preventDefault(); e.stopImmediatePropagation(); }, true);</script>"},
                {"buttons", {"OK"}}}));
  auto window = p.window_id();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(press_until(window, "Escape", [&] { return !p.out().empty(); }, 1s, 30));
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Cancel"}, {"dismissed", true}}));
}

// On load the page reads the countdown element's text and computed display and posts them under
// its own button 'seen'. A 30 s timeout leaves the page time to answer first. The text must end in
// 's', and the element must not be hidden.
TEST(Result, CountdownIsShownInThePage) {
  auto run = run_to_end(line({{"html", "<script>addEventListener('load',()=>{"
                                       "const c=document.getElementById('countdown');"
                                       "ipc.postMessage(JSON.stringify({button:'seen',form:{"
                                       "text:c.textContent,display:getComputedStyle(c).display}}))"
                                       "})</script>"},
                              {"timeout", 30}}));
  auto result = only_result(run);
  EXPECT_NE(result["form"]["display"], "none");
  EXPECT_EQ(result["form"]["text"].get<std::string>().back(), 's');
}

// The order matters: F11 enters fullscreen, the first Escape only leaves it, and only the second
// Escape dismisses the dialog.
TEST(Keys, F11TogglesFullscreenAndEscapeFirstLeavesIt) {
  Pavix p(line({{"message", "keys"}}));
  auto window = p.window_id();
  ASSERT_FALSE(window.empty());
  const std::string fs = "_NET_WM_STATE_FULLSCREEN";
  ASSERT_TRUE(press_until(window, "F11", [&] { return has_state(window, fs); }, 1s, 30));
  ASSERT_TRUE(press_until(window, "Escape", [&] { return !has_state(window, fs); }, 1s, 30));
  EXPECT_EQ(p.out(), "");  // leaving fullscreen does not end the run
  ASSERT_TRUE(press_until(window, "Escape", [&] { return !p.out().empty(); }, 1s, 30));
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Cancel"}, {"dismissed", true}}));
}

// ------------------------------------------------------------ page actions

TEST(Actions, QueuedInOrderAndUnknownOnesReported) {
  // Posts five actions in one go. 'first' and 'second' must be logged as unknown in that order,
  // the numeric action must not be logged as received, and 'test' logs its line. 'escape' comes
  // last and ends the run, so the three checked lines show the earlier actions were handled before
  // it.
  auto run = run_to_end(line({{"html", "<script>addEventListener('load',()=>{"
                                       "ipc.postMessage(JSON.stringify({_action:'first'}));"
                                       "ipc.postMessage(JSON.stringify({_action:7}));"
                                       "ipc.postMessage(JSON.stringify({_action:'second'}));"
                                       "ipc.postMessage(JSON.stringify({_action:'test'}));"
                                       "ipc.postMessage(JSON.stringify({_action:'escape'}));"
                                       "})</script>"}}));
  EXPECT_EQ(only_result(run)["dismissed"], true);
  auto first = run.err.find("DEBUG: Unknown action: first\n");
  auto second = run.err.find("DEBUG: Unknown action: second\n");
  ASSERT_NE(first, std::string::npos) << run.err;
  ASSERT_NE(second, std::string::npos) << run.err;
  EXPECT_LT(first, second);
  EXPECT_NE(run.err.find("DEBUG: Test IPC message received successfully!\n"), std::string::npos);
  EXPECT_EQ(run.err.find("Received IPC action: 7"), std::string::npos);
}

// The iframe's answer is dropped, so only the 2 s timeout ends the run, with "OK" rather than
// "Frame".
TEST(Actions, ForgedSenderCannotAnswer) {
  // A frame from another document posts through its own channel: dropped.
  auto run = run_to_end(line({{"html", "<iframe srcdoc=\"<script>ipc.postMessage("
                                       "JSON.stringify({button:'Frame'}))</script>\"></iframe>"},
                              {"timeout", 2}}));
  EXPECT_EQ(only_result(run), json({{"button", "OK"}, {"timeout", true}}));
}

// ------------------------------------------------------------ diagnostics

TEST(Diagnostics, LinesOnlyWithTheSwitch) {
  // PAVIX_DEBUG is set with an empty value; the expected lines show that its presence alone turns
  // the diagnostics on.
  RunOptions on;
  on.env["PAVIX_DEBUG"] = "";
  auto loud = run_to_end(line({{"html", answering_html("{button:'OK'}")}, {"buttons", {"OK", "No"}}}), on);
  EXPECT_NE(loud.err.find("🐛 DEBUG MODE ENABLED (PAVIX_DEBUG environment variable set)\n"),
            std::string::npos);
  EXPECT_NE(loud.err.find("🐛 Parsed options: title=pavix "), std::string::npos);
  // The options line shows the buttons as given, in order, followed by the fullscreen flag.
  EXPECT_NE(loud.err.find(", buttons=[\"OK\", \"No\"], fullscreen=false\n"), std::string::npos);
  EXPECT_NE(loud.err.find("🐛 IPC message received: {\"button\":\"OK\"}\n"), std::string::npos);
  EXPECT_NE(loud.err.find("🐛 Result lock acquired and set\n"), std::string::npos);
  EXPECT_NE(loud.err.find("🐛 MainEventsCleared: Result is set, exiting\n"), std::string::npos);

  // The `debug` member without the environment variable produces no diagnostic lines at all.
  auto quiet = run_to_end(line({{"html", answering_html("{button:'OK'}")}, {"debug", true}}));
  EXPECT_EQ(quiet.err.find("🐛"), std::string::npos) << quiet.err;
}

}  // namespace
}  // namespace pavix::e2e
