// The message page as a user meets it: real keys typed the moment the window
// appears, Tab and Enter, labels no script string may garble, long messages,
// a crashing page process, autoSize and the context menu.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "page_api_support.hpp"
#include "window_menu_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;

// Activates the window, then types `text` and presses `keys` as a user does:
// to whatever has the keyboard focus, without naming a window (GTK ignores
// events sent to one).
void type_into(const std::string& window, const std::string& text, const std::string& keys) {
  ASSERT_TRUE(xdotool("windowactivate --sync " + window)) << window;
  if (!text.empty()) {
    ASSERT_TRUE(xdotool("type --delay 0 '" + text + "'")) << text;
  }
  if (!keys.empty()) {
    ASSERT_TRUE(xdotool("key " + keys)) << keys;
  }
}

// Waits until a run with PAVIX_DEBUG set has loaded its page `times` times.
bool page_loaded(const Pavix& p, int times) {
  const std::string loaded = "Page load finished: ";
  return eventually([&] {
    const std::string err = p.err();
    int seen = 0;
    for (auto at = err.find(loaded); at != std::string::npos; at = err.find(loaded, at + 1)) ++seen;
    return seen >= times;
  }, 30s);
}

RunOptions with_diagnostics() {
  RunOptions options;
  options.env["PAVIX_DEBUG"] = "1";
  return options;
}

struct KeyCase {
  const char* name;
  json options;
  std::string text;  // typed as soon as the window is there
  std::string keys;  // then pressed
  json result;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class TypedKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TypedKeys, TypedAtOnceGiveTheResult) {
  const auto& c = GetParam();
  Pavix p(line(c.options));
  const auto window = p.window_id();
  ASSERT_FALSE(window.empty()) << p.err();
  type_into(window, c.text, c.keys);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(json::parse(p.out()), c.result);
  EXPECT_EQ(p.err().find("Failed to load icon"), std::string::npos) << p.err();
}

INSTANTIATE_TEST_SUITE_P(
    MessagePage, TypedKeys,
    ::testing::Values(
        // The field has the focus from the start, its caret after its text.
        KeyCase{"type_at_once",
                {{"message", "Your name?"}, {"allowInput", true}, {"defaultValue", "x-"},
                 {"buttons", {"Cancel", "OK"}}},
                "bob", "Return",
                {{"button", "OK"}, {"value", "x-bob"}}},
        KeyCase{"tab_to_first_button",
                {{"message", "Deploy?"}, {"allowInput", true},
                 {"buttons", {"First", "Middle", "Last"}}},
                "v", "Tab Return",
                {{"button", "First"}, {"value", "v"}}},
        // Without a field the default button has the focus; Shift+Tab goes
        // back along the row.
        KeyCase{"shift_tab_from_default",
                {{"message", "Pick"}, {"buttons", {"A", "B", "C"}}},
                "", "shift+Tab Return",
                {{"button", "B"}}},
        // Text of the caller that names placeholders stays as written, and a
        // title that closes its element runs no script.
        KeyCase{"injection_shown_literally",
                {{"title", "</title><script>ipc.postMessage(JSON.stringify({button:'injected'}))"
                           "</script>{CONTENT}"},
                 {"message", "{BUTTONS}"},
                 {"buttons", {"{DEFAULT_BUTTON}"}}},
                "", "Return",
                {{"button", "{DEFAULT_BUTTON}"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every label comes back exactly, pressed by Enter and by a click. The page
// stacks its buttons at known places and listens to what they post: first
// Enter on each (Shift+Tab walks back from the default button), then a click
// on each; it answers once it has heard all of them.
TEST(MessagePageLabels, EveryLabelComesBackExactly) {
  const std::vector<std::string> labels = {
      "C:\\Temp\\new", "say \"hi\" 'x'", "two\nlines", "</script><b>bold</b>",
      "\U0001F600 emoji", "sep\u2028arator", "{BUTTONS}"};
  const std::string title = "</title><script>ipc.postMessage(JSON.stringify({button:'title'}))"
                            "</script>{CONTENT}";
  constexpr int kPitch = 40;  // a button's height and the space below it
  const std::string collector =
      "<style>#buttons { position: fixed; top: 0; left: 0; display: block; }"
      "#buttons button { display: block; width: 200px; height: 30px; margin: 0 0 10px 0; }</style>"
      "<p id='probe'>{BUTTONS}|{DEFAULT_BUTTON}|{TITLE}</p><script>"
      "(function () {"
      "  var post = window.ipc.postMessage, heard = [], count = " +
      std::to_string(labels.size()) +
      ";"
      "  window.ipc = { postMessage: function (text) {"
      "    heard.push(JSON.parse(text).button);"
      "    if (heard.length < 2 * count) return;"
      "    post(JSON.stringify({ button: 'done', form: {"
      "      entered: heard.slice(0, count), clicked: heard.slice(count),"
      "      buttons: document.getElementsByTagName('button').length,"
      "      probe: document.getElementById('probe').textContent, title: document.title }}));"
      "  }};"
      "})();</script>";
  Pavix p(line({{"title", title}, {"html", collector}, {"buttons", labels}}), with_diagnostics());
  XWindow window{p.window_id()};
  ASSERT_FALSE(window.id.empty()) << p.err();
  // Clicks are not held back like keys: both wait for the page here.
  ASSERT_TRUE(page_loaded(p, 1)) << p.err();
  std::string keys = "Return";
  for (std::size_t i = 1; i < labels.size(); ++i) keys += " shift+Tab Return";
  type_into(window.id, "", keys);
  const auto client = window.client();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    ASSERT_TRUE(xdotool("mousemove " + std::to_string(client.x + 100) + " " +
                        std::to_string(client.y + kPitch * static_cast<int>(i) + 15) + " click 1"));
  }
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  const auto result = json::parse(p.out());
  ASSERT_EQ(result["button"], "done") << result;
  const auto& form = result["form"];
  EXPECT_EQ(form["entered"], json(std::vector<std::string>(labels.rbegin(), labels.rend())));
  EXPECT_EQ(form["clicked"], json(labels));
  EXPECT_EQ(form["buttons"], labels.size());
  EXPECT_EQ(form["probe"], "{BUTTONS}|{DEFAULT_BUTTON}|{TITLE}");
  EXPECT_EQ(form["title"], title);
}

// A 300-line message scrolls inside its area: the field and every button
// stay inside the window, down to the smallest size.
TEST(MessagePageLayout, LongMessageKeepsFieldAndButtonsInView) {
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "Line " + std::to_string(i) + " of a long message\n";
  const std::string reporter =
      "<pre>" + text +
      "</pre><script>addEventListener('load', function () {"
      "  var inside = [];"
      "  document.querySelectorAll('#buttons button, #inputField').forEach(function (e) {"
      "    var r = e.getBoundingClientRect();"
      "    inside.push(r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&"
      "                r.right <= innerWidth && r.bottom <= innerHeight);"
      "  });"
      "  ipc.postMessage(JSON.stringify({ button: 'seen', form: { inside: inside,"
      "    scrolls: document.getElementById('content').scrollHeight >"
      "             document.getElementById('content').clientHeight }}));"
      "});</script>";
  for (const json& size : {json{600, 400}, json{240, 160}}) {
    auto run = run_to_end(line({{"html", reporter},
                                {"allowInput", true},
                                {"buttons", {"Cancel", "Later", "Deploy"}},
                                {"size", size}}));
    auto result = only_result(run);
    EXPECT_EQ(result["form"]["inside"], json({true, true, true, true})) << size;
    EXPECT_EQ(result["form"]["scrolls"], true) << size;
  }
}

// The web view's page process: the child of `parent` whose name (as the
// kernel keeps it, cut to 15 characters) is WebKit's; 0 when there is none.
pid_t page_process_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ..."; the name itself may hold spaces.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.compare(open + 1, 15, "WebKitWebProces") == 0) {
      return static_cast<pid_t>(std::stol(line.substr(0, open)));
    }
  }
  return 0;
}

// Kills the page process of the web view (a child of pavix) once the page
// has loaded `loads` times: WebKit itself stops the tool when the process
// dies before it has started up.
void kill_page_process(Pavix& p, int loads) {
  ASSERT_TRUE(page_loaded(p, loads)) << p.err();
  const pid_t victim = page_process_of(p.pid());
  ASSERT_GT(victim, 0);
  ASSERT_EQ(kill(victim, SIGKILL), 0) << victim;
}

TEST(MessagePageProcess, DeathShowsTheDialogAgainThenASecondEndsTheRun) {
  const RunOptions debug = with_diagnostics();
  {
    Pavix p(line({{"message", "still here?"}, {"allowInput", true}, {"buttons", {"No", "Yes"}}}),
            debug);
    const auto window = p.window_id();
    ASSERT_FALSE(window.empty()) << p.err();
    kill_page_process(p, 1);
    ASSERT_TRUE(p.wait_stderr("showing the page again")) << p.err();
    // Typed at once into the page shown again.
    type_into(window, "yes", "Return");
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(json::parse(p.out()), json({{"button", "Yes"}, {"value", "yes"}}));
  }
  // In every mode: a page of the caller's is shown again once too.
  TempDir folder;
  const auto page = folder.write("page.html", "<!doctype html><title>Waits</title><p>waiting</p>");
  for (const json& options :
       {json{{"message", "crash twice"}, {"buttons", {"No", "Yes"}}},
        json{{"url", "file://" + page.string()}, {"buttons", {"No", "Yes"}}}}) {
    Pavix p(line(options), debug);
    kill_page_process(p, 1);
    kill_page_process(p, 2);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(json::parse(p.out()), json({{"button", "No"}, {"closed", true}})) << options;
    EXPECT_NE(p.err().find("showing the page again\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("ended again (crashed); closing\n"), std::string::npos) << p.err();
  }
}

// The window follows the size the page reports, within the work area.
TEST(MessagePageAutoSize, WindowTakesTheContentSize) {
  std::string tall;
  for (int i = 1; i <= 300; ++i) tall += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string message;
    int width;  // the page's bounds: at least 400 wide, at most 800 high
    int height;
  };
  for (const Case& c : {Case{"short", 400, 0}, Case{tall, 0, 800}}) {
    Pavix p(line({{"message", c.message}, {"autoSize", true}, {"size", {900, 650}}}));
    XWindow window{p.window_id()};
    ASSERT_FALSE(window.id.empty()) << p.err();
    EXPECT_TRUE(eventually([&] {
      const auto client = window.client();
      return (c.width == 0 || client.width == c.width) &&
             (c.height == 0 ? client.height < 650 : client.height == c.height);
    })) << describe(window.client());
    command_output("wmctrl -i -c " + window.id);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

// Right-clicks into the page, near its top-left corner, as a user would.
void open_context_menu(Pavix& p) {
  XWindow window{p.window_id()};
  ASSERT_FALSE(window.id.empty()) << p.err();
  const auto client = window.client();
  ASSERT_TRUE(xdotool("windowactivate --sync " + window.id + " mousemove " +
                      std::to_string(client.x + 40) + " " + std::to_string(client.y + 40) +
                      " click 3"));
  // The open menu is a second visible window of the process.
  ASSERT_TRUE(eventually([&] {
    return command_output("xdotool search --onlyvisible --pid " + std::to_string(p.pid()))
               .find('\n') != std::string::npos;
  })) << "no context menu";
}

// The window menu's entries end the page's context menu; its Zoom In steps
// up from the page's zoom, and the page's own keys go on from there.
TEST(MessagePageContextMenu, ZoomInStepsUpAndKeysFollow) {
  const std::string watcher =
      "<script>var seen = [];"
      "new MutationObserver(function () {"
      "  var zoom = document.body.style.zoom;"
      "  if (zoom === '100%' || seen[seen.length - 1] === zoom) return;"
      "  seen.push(zoom);"
      "  if (seen.length === 2) ipc.postMessage(JSON.stringify({ button: 'zoom', form: seen }));"
      "}).observe(document.body, { attributes: true, attributeFilter: ['style'] });</script>";
  Pavix p(line({{"html", watcher}, {"buttons", {"OK"}}}));
  open_context_menu(p);
  // From the bottom: six levels, Reset Zoom, Zoom Out, Zoom In.
  ASSERT_TRUE(xdotool("key Up Up Up Up Up Up Up Up Up Return"));
  ASSERT_TRUE(xdotool("key ctrl+equal"));
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(json::parse(p.out()), json({{"button", "zoom"}, {"form", {"125%", "135%"}}}));
}

// WebKit's own Reload would show the message page's empty address; the
// context menu's Reload shows the dialog again, ready for keys at once.
TEST(MessagePageContextMenu, ReloadShowsTheDialogAgain) {
  Pavix p(line({{"message", "reload me"}, {"allowInput", true}, {"buttons", {"OK"}}}),
          with_diagnostics());
  ASSERT_TRUE(page_loaded(p, 1)) << p.err();
  open_context_menu(p);
  // Back, Forward and Stop cannot be chosen here: the first entry is Reload.
  ASSERT_TRUE(xdotool("key Down Return"));
  ASSERT_TRUE(page_loaded(p, 2)) << p.err();
  EXPECT_NE(p.err().rfind("Page load finished: about:blank\n"), p.err().find("Page load finished"));
  type_into(p.window_id(), "again", "Return");
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(json::parse(p.out()), json({{"button", "OK"}, {"value", "again"}}));
}

}  // namespace
}  // namespace pavix::e2e
