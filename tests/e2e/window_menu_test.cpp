// The window menu end to end: opened with a real Alt+Space, walked with the
// arrow keys, its zoom entries read back from the page and its information
// text checked against the window's real geometry.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.hpp"
#include "page_api_support.hpp"
#include "window_menu_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;

// Positions of the entries among the menu's selectable ones; the menu opens
// with the first selected.
struct Entry {
  const char* label;
  int downs;
};
constexpr Entry kAbout{"About pavix (Window Info)", 0};
constexpr Entry kZoomIn{"Zoom In", 1};
constexpr Entry kZoomOut{"Zoom Out", 2};
constexpr Entry kZoom150{"Zoom 150%", 8};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines 5 to 15 of the information text at scale factor 1, made from the
// window's real geometry.
std::vector<std::string> expected_figures(const XWindow& window, const std::string& zoom,
                                          bool maximized) {
  const auto client = window.client();
  const auto frame = window.frame();
  const std::string inner = std::to_string(client.width) + "x" + std::to_string(client.height);
  const std::string outer = std::to_string(frame.width) + "x" + std::to_string(frame.height);
  return {"Position: x=" + std::to_string(frame.x) + ", y=" + std::to_string(frame.y),
          "Logical Size (API): " + inner + " inner",
          "Physical Size (Screen): " + inner + " inner",
          "Outer Size (Physical): " + outer,
          "Outer Size (Logical): " + outer,
          "",
          "Current Zoom: " + zoom,
          "Scale Factor: 1.00 (100% DPI)",
          std::string("Maximized: ") + (maximized ? "true" : "false"),
          "Fullscreen: false",
          "Always On Top: false"};
}

std::vector<std::string> figures(const std::vector<std::string>& lines) {
  if (lines.size() < 4) return {};
  return {lines.begin() + 4, lines.end()};
}

class WindowMenu : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(display.error(), ""); }

  std::unique_ptr<Pavix> start(std::map<std::string, std::string> env = {}) {
    server.page("/", driven_page("Menu", "<p>zoom me</p>"));
    RunOptions run;
    run.env = std::move(env);
    auto p = std::make_unique<Pavix>(json{{"url", server.url("/")}}.dump() + "\n", run);
    pid = std::to_string(p->pid());
    window.id = p->window_id();
    EXPECT_FALSE(window.id.empty()) << p->err();
    // The page keeps what alert() shows, so the test can read it.
    server.eval("window.__alerts = []; window.alert = function (t) { __alerts.push(String(t)); };");
    return p;
  }

  // The open menu is a second visible window of the process.
  bool menu_open() const {
    return command_output("xdotool search --onlyvisible --pid " + pid).find('\n') !=
           std::string::npos;
  }

  // Opens the menu with Alt+Space on the focused window, then walks to the
  // entry and takes it, as a user would.
  void choose(const Entry& entry) {
    ASSERT_TRUE(xdotool("windowactivate --sync " + window.id + " windowfocus --sync " + window.id +
                        " key alt+space"));
    ASSERT_TRUE(eventually([&] { return menu_open(); })) << "Alt+Space opened no menu";
    std::string keys;
    for (int i = 0; i < entry.downs; ++i) keys += " Down";
    ASSERT_TRUE(xdotool("key" + keys + " Return"));
    ASSERT_TRUE(eventually([&] { return !menu_open(); })) << entry.label << " left the menu open";
  }

  bool zoom_becomes(const std::string& zoom) {
    return eventually([&] { return server.eval("return document.body.style.zoom;") == zoom; });
  }

  // The information text, split into its lines.
  std::vector<std::string> window_info() {
    server.eval("__alerts = [];");
    choose(kAbout);
    json alerts;
    EXPECT_TRUE(eventually([&] {
      alerts = server.eval("return __alerts;");
      return !alerts.empty();
    }));
    if (alerts.size() != 1) return {};
    return split_lines(alerts[0].get<std::string>());
  }

  void end_run(Pavix& p) {
    server.eval_last("ipc.postMessage(JSON.stringify({button: 'done'}));");
    ASSERT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.err().find("Failed to set zoom"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("Failed to show about dialog"), std::string::npos) << p.err();
  }

  PrivateDisplay display;
  PageServer server;
  XWindow window;
  std::string pid;
};

TEST_F(WindowMenu, ZoomEntriesAndWindowInformation) {
  auto p = start();

  choose(kZoomIn);
  EXPECT_TRUE(zoom_becomes("125%"));
  choose(kZoomOut);
  EXPECT_TRUE(zoom_becomes("100%"));
  choose(kZoom150);
  EXPECT_TRUE(zoom_becomes("150%"));

  const auto lines = window_info();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0].rfind("pavix v", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_FALSE(lines[2].empty());
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(figures(lines), expected_figures(window, "150%", false));

  // Maximised: the state line says so and the figures are the new geometry.
  const auto before = window.client();
  server.eval("nuvapi.maximize();");
  ASSERT_TRUE(eventually([&] { return window.maximized(); }));
  ASSERT_NE(window.client(), before) << describe(before);
  const auto maximized = window_info();
  ASSERT_EQ(maximized.size(), 15u);
  EXPECT_EQ(figures(maximized), expected_figures(window, "150%", true));

  // Failures are reported, and the loop goes on.
  server.eval("window.alert = function () { throw new Error('no dialogs'); };"
              "document.documentElement.removeChild(document.body);");
  choose(kAbout);
  EXPECT_TRUE(p->wait_stderr("Failed to show about dialog: ")) << p->err();
  EXPECT_NE(p->err().find("no dialogs"), std::string::npos) << p->err();
  choose(kZoomIn);
  EXPECT_TRUE(p->wait_stderr("Failed to set zoom: ")) << p->err();
  server.eval_last("ipc.postMessage(JSON.stringify({button: 'done'}));");
  ASSERT_EQ(p->wait_exit(), 0);
}

// At scale 2 the physical figures are the window's X pixels and the logical
// ones half of them. GTK knows the frame only in whole logical pixels, so the
// frame figures are the real frame rounded outward to even pixels.
TEST_F(WindowMenu, WindowInformationAtScaleTwo) {
  auto p = start({{"GDK_SCALE", "2"}});
  server.eval("nuvapi.setAlwaysOnTop(true);");
  ASSERT_TRUE(eventually([&] { return window.has_state("ABOVE"); }));

  const auto lines = window_info();
  const auto client = window.client();
  const auto frame = window.frame();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[5], "Logical Size (API): " + std::to_string(client.width / 2) + "x" +
                          std::to_string(client.height / 2) + " inner");
  EXPECT_EQ(lines[6], "Physical Size (Screen): " + std::to_string(client.width) + "x" +
                          std::to_string(client.height) + " inner");
  EXPECT_EQ(lines[11], "Scale Factor: 2.00 (200% DPI)");
  EXPECT_EQ(lines[14], "Always On Top: true");

  int x = 0, y = 0, width = 0, height = 0, logical_width = 0, logical_height = 0;
  ASSERT_EQ(std::sscanf(lines[4].c_str(), "Position: x=%d, y=%d", &x, &y), 2) << lines[4];
  ASSERT_EQ(std::sscanf(lines[7].c_str(), "Outer Size (Physical): %dx%d", &width, &height), 2);
  ASSERT_EQ(std::sscanf(lines[8].c_str(), "Outer Size (Logical): %dx%d", &logical_width,
                        &logical_height), 2);
  EXPECT_TRUE(x <= frame.x && frame.x - x < 2) << lines[4] << " vs " << describe(frame);
  EXPECT_TRUE(y <= frame.y && frame.y - y < 2) << lines[4] << " vs " << describe(frame);
  const int right = x + width, bottom = y + height;
  EXPECT_TRUE(right >= frame.x + frame.width && right - (frame.x + frame.width) < 2) << lines[7];
  EXPECT_TRUE(bottom >= frame.y + frame.height && bottom - (frame.y + frame.height) < 2)
      << lines[7];
  EXPECT_EQ(logical_width, width / 2);
  EXPECT_EQ(logical_height, height / 2);
  end_run(*p);
}

}  // namespace
}  // namespace pavix::e2e
