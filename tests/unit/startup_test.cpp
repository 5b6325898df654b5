// The startup sequence against a platform that writes each call it gets to
// standard error. Startup ends the process (the loop never returns, a fatal
// error exits with 101), so each run happens in a death test's child.
#include "launch/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "base/posix_io.hpp"

namespace {

using namespace pavix;
using pavix::testing::FakeWebView;
using pavix::testing::FakeWindow;

// What the platform refuses, if anything.
struct Failures {
  // Each flag makes the matching Platform call return an error.
  bool display = false;
  bool monitors = false;
  bool window = false;
  bool web_view = false;
};

// A Platform whose calls each print their name, so a death test can match the exact order of calls
// and reports on standard error.
class CallLog : public Platform {
 public:
  explicit CallLog(Failures fail) : fail_(fail) {}

  Result<void> prepare() override {
    call("prepare");
    if (fail_.display) return fail("cannot open display: :7");
    return {};
  }
  Waker waker() override {
    call("waker");
    return [] {};
  }
  Result<std::vector<MonitorRect>> monitors() override {
    call("monitors");
    if (fail_.monitors) return fail("monitor 0 has no rectangle");
    // One 800 by 600 monitor, so screen 0 in a pos is valid.
    return std::vector<MonitorRect>{{0, 0, 800, 600}};
  }
  Result<std::unique_ptr<PlatformWindow>> create_window(const WindowAttributes&) override {
    call("create_window");
    if (fail_.window) return fail("no window");
    return std::make_unique<FakeWindow>();
  }
  Result<std::unique_ptr<PlatformWebView>> create_web_view(PlatformWindow&,
                                                           WebViewConfig) override {
    call("create_web_view");
    if (fail_.web_view) return fail("no web view");
    return std::make_unique<FakeWebView>();
  }
  std::string web_origin(const std::string&) override {
    call("web_origin");
    return "http://127.0.0.1";
  }
  Result<IconPixels> decode_icon(const std::string&) override {
    call("decode_icon");
    // Never reached in these runs: the icon file is missing, and no expected log contains
    // decode_icon.
    return fail("not an image");
  }
  void add_window_menu(PlatformWindow&, const std::vector<MenuItem>&,
                       std::function<void(int)>) override {
    call("add_window_menu");
  }
  std::unique_ptr<InputWatch> watch_input(int, std::function<bool()>) override {
    call("watch_input");
    return nullptr;
  }
  [[noreturn]] void run(LoopHandler) override {
    call("run");
    // Exits with 0 right after logging, so EXPECT_EXIT sees code 0 once startup hands over to the
    // loop.
    std::_Exit(0);
  }

 private:
  // Writes straight to the descriptor, not to a buffered stream, so each line is already out when
  // run calls _Exit.
  static void call(const std::string& name) { write_all(STDERR_FILENO, name + "\n"); }
  Failures fail_;
};

// Startup with a record of `members` on a pipe of its own as standard input.
// The record names an icon that cannot be found, so that its warning shows
// where the window builder runs.
void start(const std::string& members, Failures fail = {}) {
  ::unsetenv("PAVIX_DEBUG");
  ::setenv("DISPLAY", ":7", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Members and the icon member are joined by a comma only when members is not empty, so an empty
  // string still gives a valid object.
  const std::string input =
      "{" + members + (members.empty() ? "" : ",") + "\"icon\":\"/nonexistent/pavix.ico\"}\n";
  pavix::testing::Pipe pipe;
  write_all(pipe.write_end.get(), input);
  // Closing the write end lets the reader see end of file after the one line.
  pipe.write_end.reset();
  run_startup([fail] { return std::make_unique<CallLog>(fail); },
              std::make_shared<StdinReader>(pipe.read_end.release()));
}

const std::string kIconWarning =
    "Failed to load icon /nonexistent/pavix.ico: No such file or directory (os error 2)\n";

// Regular expression matching `text` exactly.
std::string exactly(const std::string& text) {
  // Backslashes each character that is special in a regular expression, so the whole text matches
  // only literally.
  std::string re = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

class Startup : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a child that starts the test binary afresh.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Startup, BuildsEverythingInOrderAndHandsOverToTheLoop) {
  // pos brings in the monitors call and url brings in web_origin, and the icon warning comes
  // between monitors and create_window.
  EXPECT_EXIT(start("\"url\":\"http://127.0.0.1/\",\"pos\":[1,2,0],\"timeout\":5"),
              ::testing::ExitedWithCode(0),
              exactly("prepare\nwaker\nmonitors\n" + kIconWarning +
                      "create_window\nadd_window_menu\nweb_origin\ncreate_web_view\nrun\n"));
}

TEST_F(Startup, TheLongestTimeoutRuns) {
  // 9000000000 seconds is the largest accepted time-out. Without pos or url, neither monitors nor
  // web_origin is called.
  EXPECT_EXIT(start("\"timeout\":9000000000"), ::testing::ExitedWithCode(0),
              exactly("prepare\nwaker\n" + kIconWarning +
                      "create_window\nadd_window_menu\ncreate_web_view\nrun\n"));
}

struct FatalCase {
  const char* name;
  const char* members;
  Failures fail;
  std::string err;  // everything on standard error: the calls made, then the report
};

// Lets gtest print a failing parameter by its name.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class StartupFatal : public Startup, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(StartupFatal, StopsWith101AfterTheStepThatFailed) {
  const FatalCase& c = GetParam();
  EXPECT_EXIT(start(c.members, c.fail), ::testing::ExitedWithCode(101), exactly(c.err));
}

// A bad record fails before any platform call, so its output holds only the report and hint. A
// monitor failure prints its text with no prefix. The overflowing time-out is reported after
// add_window_menu and before create_web_view. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFatal,
    ::testing::Values(
        FatalCase{"record", "\"title\":1", {},
                  "Failed to parse JSON input: invalid type: integer `1`, expected a string at "
                  "line 1 column 10\n"
                  "hint: `title` (member 1 of the 28 in the record) takes a string\n"},
        FatalCase{"display", "", {.display = true},
                  "prepare\nFailed to create window: cannot open display: :7\n"
                  "hint: no display answers at DISPLAY=:7: set DISPLAY to a running X server or "
                  "WAYLAND_DISPLAY to a running Wayland compositor (under no desktop at all, "
                  "xvfb-run gives one)\n"},
        FatalCase{"monitors", "\"pos\":[1,2,0]", {.monitors = true},
                  "prepare\nwaker\nmonitors\nmonitor 0 has no rectangle\n"},
        FatalCase{"window", "", {.window = true},
                  "prepare\nwaker\n" + kIconWarning + "create_window\nFailed to create window: no window\n"},
        FatalCase{"deadline", "\"timeout\":18446744073709551615", {},
                  "prepare\nwaker\n" + kIconWarning +
                      "create_window\nadd_window_menu\noverflow when adding duration to instant\n"
                      "hint: `timeout` takes at most 9000000000 seconds (about 285 years); leave "
                      "it out for no time-out\n"},
        FatalCase{"web_view", "", {.web_view = true},
                  "prepare\nwaker\n" + kIconWarning +
                      "create_window\nadd_window_menu\ncreate_web_view\n"
                      "Failed to create webview: no web view\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
