// The message page as a user meets it: real keys typed the moment the window
// appears, Tab and Enter, labels no script string may garble, long messages,
// a crashing page process, autoSize and the context menu.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>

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

// ------------------------------------------------------------ right to left

// Where the text of one stretch of pixel rows lies, in window pixels.
struct InkBand {
  int top = 0, bottom = 0;  // rows, inclusive
  int left = 0, right = 0;  // columns, inclusive
};

// The window's pixels, grey text found the way a reader's eye does: dark on
// the light page, the blue field border and the coloured button left out.
class WindowShot {
 public:
  explicit WindowShot(const std::string& window_id) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return;
    const Window window = std::stoul(window_id, nullptr, 0);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display.get(), window, &attrs)) return;
    XImage* image = XGetImage(display.get(), window, 0, 0, attrs.width, attrs.height, AllPlanes,
                              ZPixmap);
    if (!image) return;
    width_ = attrs.width;
    height_ = attrs.height;
    ink_.assign(static_cast<size_t>(width_) * height_, false);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        const int spread = std::max({r, g, b}) - std::min({r, g, b});
        ink_[static_cast<size_t>(y) * width_ + x] = r + g + b < 450 && spread < 60;
      }
    }
    XDestroyImage(image);
  }

  int width() const { return width_; }

  // Stretches of rows with ink, split by at least `gap` rows without any.
  std::vector<InkBand> bands(int gap) const {
    std::vector<InkBand> found;
    int blank = gap;
    for (int y = 0; y < height_; ++y) {
      int left = width_, right = -1;
      for (int x = 0; x < width_; ++x) {
        if (!ink(x, y)) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
      if (right < 0) {
        ++blank;
        continue;
      }
      if (blank >= gap || found.empty()) found.push_back({y, y, left, right});
      InkBand& band = found.back();
      band.bottom = y;
      band.left = std::min(band.left, left);
      band.right = std::max(band.right, right);
      blank = 0;
    }
    return found;
  }

 private:
  bool ink(int x, int y) const { return ink_[static_cast<size_t>(y) * width_ + x]; }
  int width_ = 0, height_ = 0;
  std::vector<bool> ink_;
};

std::string describe(const std::vector<InkBand>& bands) {
  std::string text;
  for (const auto& b : bands) {
    text += "[rows " + std::to_string(b.top) + "-" + std::to_string(b.bottom) + ", columns " +
            std::to_string(b.left) + "-" + std::to_string(b.right) + "] ";
  }
  return text;
}

// Each line of a message takes its direction from its own first letters:
// Hebrew and Arabic lines end at the right edge (a wrapped one goes on there
// too), Latin and CJK lines start at the left; the field's Hebrew text too.
// Blank lines between them keep them apart on screen.
TEST(MessagePageDirection, EachLineStartsOnItsOwnSide) {
  const std::string arabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645";
  std::string wrapped;
  for (int i = 0; i < 7; ++i) wrapped += arabic + " ";
  struct Line {
    std::string text;
    bool right_to_left;
  };
  const std::vector<Line> lines{
      {"\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd.", true},
      {"Hello, world.", false},
      {arabic + ".", true},
      {"\u05e2\u05d1\u05e8\u05d9\u05ea and English", true},
      {"English \u05d5\u05d0\u05d6 \u05e2\u05d1\u05e8\u05d9\u05ea", false},
      {"\u4f60\u597d\uff0c\u4e16\u754c", false},
      {wrapped, true},
  };
  std::string message;
  for (const auto& l : lines) message += l.text + "\n\n";
  Pavix p(line({{"message", message},
                {"allowInput", true},
                {"defaultValue", "\u05e9\u05dc\u05d5\u05dd"},
                {"size", {600, 520}},
                {"timeout", 120}}));
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty()) << p.err();

  // The lines, then the field's text: one band each, once the page is
  // drawn. The gap is less than a blank line and more than the inside of a
  // glyph (or of the box drawn for a character no font has).
  std::vector<InkBand> bands;
  int width = 0;
  ASSERT_TRUE(eventually([&] {
    const WindowShot shot(window);
    width = shot.width();
    bands = shot.bands(12);
    return bands.size() >= lines.size() + 1;
  }, 30s)) << describe(bands);

  const int middle = width / 2;
  int ltr_start = -1, rtl_end = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1) + " " + describe({bands[i]}));
    if (lines[i].right_to_left) {
      EXPECT_GT(bands[i].left, i + 1 == lines.size() ? 20 : middle / 2);
      if (rtl_end < 0) rtl_end = bands[i].right;
      EXPECT_NEAR(bands[i].right, rtl_end, 3);
    } else {
      EXPECT_LT(bands[i].right, middle + middle / 2);
      if (ltr_start < 0) ltr_start = bands[i].left;
      EXPECT_NEAR(bands[i].left, ltr_start, 3);
    }
  }
  EXPECT_GT(rtl_end, width - 40);
  EXPECT_LT(ltr_start, 40);

  // The wrapped Arabic line goes on at the right: its last row ends there
  // and is short.
  const WindowShot shot(window);
  const InkBand last = bands[lines.size() - 1];
  std::vector<InkBand> rows;
  for (const InkBand& row : shot.bands(1)) {
    if (row.top >= last.top && row.bottom <= last.bottom) rows.push_back(row);
  }
  ASSERT_GE(rows.size(), 2u) << describe(rows);
  EXPECT_NEAR(rows.back().right, rtl_end, 3) << describe(rows);
  EXPECT_GT(rows.back().left, middle) << describe(rows);

  // The field's Hebrew text starts at its right end.
  const InkBand field = bands[lines.size()];
  EXPECT_GT(field.left, middle) << describe({field});
  EXPECT_GT(field.right, width - 60) << describe({field});

  ASSERT_TRUE(press_until(window, "Return", [&] { return !p.out().empty(); }));
  EXPECT_EQ(p.wait_exit(), 0);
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
