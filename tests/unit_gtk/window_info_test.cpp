#include "loop/window_info.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script_runner.hpp"
#include "loop/window_menu_requests.hpp"

namespace {

// Runs scripts against a stand-in document, as the page would.
class Script : public pavix::testing::ScriptRunner {
 public:
  // The prelude gives document.body.style.zoom an empty string and makes alert store its text in
  // shown, so the scripts' effects can be read back.
  Script()
      : ScriptRunner("var document = {body: {style: {zoom: ''}}}; var shown;"
                     "function alert(text) { shown = text; }") {}
};

TEST(ZoomScript, LevelsAreExactTexts) {
  EXPECT_EQ(pavix::zoom_script(150), "document.body.style.zoom = '150%';");
  EXPECT_EQ(pavix::zoom_script(-7), "document.body.style.zoom = '-7%';");
}

TEST(ZoomScript, StepsFromThePageZoom) {
  struct Step {
    std::string before;
    std::int32_t request;
    std::string after;
  };
  const std::vector<Step> steps{
      {"", 1, "125%"},    {"125%", 2, "100%"}, {"40%", 2, "25%"}, {"25%", 2, "25%"},
      {"300%", 1, "325%"}, {"80%", 100, "100%"},
      // A zoom written as a factor is that many hundred percent.
      {"1", 1, "125%"},   {"1", 2, "75%"},     {"1.5", 1, "175%"}, {"0.9", 2, "65%"},
      {"junk", 1, "125%"}, {"0%", 2, "75%"},
  };
  // One page serves all steps; each step first writes its own starting zoom, so steps don't depend
  // on each other.
  Script page;
  for (const auto& s : steps) {
    page.run("document.body.style.zoom = '" + s.before + "';");
    page.run(pavix::zoom_script(s.request));
    EXPECT_EQ(page.run("document.body.style.zoom"), s.after) << s.before << " / " << s.request;
  }
}

// Logical sizes are physical over scale, truncated: 1001/1.5 = 667.33 gives 667, 639/1.5 = 426.
// The text has fifteen lines with no final newline.
TEST(WindowInfo, ComposesFifteenLines) {
  pavix::WindowGeometry g;
  g.x = -8;
  g.y = 12;
  g.inner_width = 1001;
  g.inner_height = 600;
  g.outer_width = 1017;
  g.outer_height = 639;
  g.scale_factor = 1.5;
  g.maximized = true;
  g.always_on_top = true;
  EXPECT_EQ(pavix::window_info_text(g, "125%", "1.2.3"),
            "pavix v1.2.3\n"
            "\n"
            "A native window with a web view, answering scripts on standard output.\n"
            "\n"
            "Position: x=-8, y=12\n"
            "Logical Size (API): 667x400 inner\n"
            "Physical Size (Screen): 1001x600 inner\n"
            "Outer Size (Physical): 1017x639\n"
            "Outer Size (Logical): 678x426\n"
            "\n"
            "Current Zoom: 125%\n"
            "Scale Factor: 1.50 (150% DPI)\n"
            "Maximized: true\n"
            "Fullscreen: false\n"
            "Always On Top: true");
}

// A width of 4000000000 with scale 0 is expected to show the i32 ceiling 2147483647, the same
// value saturating_i32 gives for infinity below.
TEST(WindowInfo, UnknownVersionAndDegenerateScale) {
  pavix::WindowGeometry g;
  g.inner_width = 4000000000u;
  g.scale_factor = 0.0;
  const std::string text = pavix::window_info_text(g, "100%", std::nullopt);
  EXPECT_TRUE(text.starts_with("pavix vunknown\n")) << text;
  EXPECT_NE(text.find("Logical Size (API): 2147483647x0 inner\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Scale Factor: 0.00 (0% DPI)\n"), std::string::npos) << text;
}

// Values truncate toward zero (-1.7 gives -1), NaN gives 0, and infinities or out-of-range values
// clamp to the i32 limits.
TEST(WindowInfo, SaturatingTruncation) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::int32_t>> cases{
      {667.33, 667},       {-1.7, -1},
      {std::nan(""), 0},   {inf, 2147483647},
      {-inf, -2147483647 - 1}, {3e9, 2147483647},
      {2147483646.9, 2147483646},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pavix::saturating_i32(in), out) << in;
}

// Each text tries to end the quoted string with a quote, a backslash or a line separator. shown
// must equal the text exactly, which means the script kept it whole inside the alert string.
TEST(AboutScript, ShowsTextUnbrokenInAlert) {
  EXPECT_EQ(pavix::about_script("pavix v1\n\nx"), "alert('pavix v1\\n\\nx')");
  Script page;
  for (const std::string text :
       {"pavix v1.0'); shown = 'hacked'; ('\nnext", "back\\slash\\n", "cr\rlf\u2028ls"}) {
    page.run(pavix::about_script(text));
    EXPECT_EQ(page.run("shown"), text);
  }
}

// Every menu id and what choosing it leaves in the two requests; ids that
// are no command record nothing.
TEST(WindowMenu, CommandsRecordTheirRequests) {
  struct Case {
    int id;
    bool recorded;
    bool about;
    std::int32_t zoom;
  };
  // 0x1000 is About, 0x1001 to 0x1003 are zoom in, zoom out and reset (100), and 0x1010 to 0x1015
  // are preset percents. The neighbouring ids are not commands.
  const std::vector<Case> cases{
      {0x1000, true, true, 0},    {0x1001, true, false, 1},   {0x1002, true, false, 2},
      {0x1003, true, false, 100}, {0x1010, true, false, 50},  {0x1011, true, false, 75},
      {0x1012, true, false, 100}, {0x1013, true, false, 125}, {0x1014, true, false, 150},
      {0x1015, true, false, 200}, {0, false, false, 0},       {0x0fff, false, false, 0},
      {0x1004, false, false, 0},  {0x100f, false, false, 0},  {0x1016, false, false, 0},
      {-1, false, false, 0},
  };
  for (const auto& c : cases) {
    // Both requests are globals, so they are cleared before each case to keep results from leaking
    // between ids.
    pavix::ABOUT_REQUESTED = false;
    pavix::ZOOM_REQUEST = 0;
    EXPECT_EQ(pavix::record_menu_command(c.id), c.recorded) << std::hex << c.id;
    EXPECT_EQ(pavix::ABOUT_REQUESTED.load(), c.about) << std::hex << c.id;
    EXPECT_EQ(pavix::ZOOM_REQUEST.load(), c.zoom) << std::hex << c.id;
  }
}

// Zoom is a single slot: the second choice overwrites 1 with 125, and exchange(0) takes the
// request and clears it.
TEST(WindowMenu, LaterZoomChoiceReplacesOneNotYetTaken) {
  pavix::ABOUT_REQUESTED = false;
  pavix::ZOOM_REQUEST = 0;
  EXPECT_TRUE(pavix::record_menu_command(0x1001));
  EXPECT_TRUE(pavix::record_menu_command(0x1013));
  EXPECT_EQ(pavix::ZOOM_REQUEST.exchange(0), 125);
  // The information request is kept apart from a pending zoom.
  EXPECT_TRUE(pavix::record_menu_command(0x1002));
  // About uses a flag of its own, so it leaves the pending zoom of 2 in place.
  EXPECT_TRUE(pavix::record_menu_command(0x1000));
  EXPECT_TRUE(pavix::ABOUT_REQUESTED.exchange(false));
  EXPECT_EQ(pavix::ZOOM_REQUEST.exchange(0), 2);
}

TEST(WindowMenu, EntriesInMenuOrder) {
  // Ids print in decimal, so 4096 is 0x1000 and 4112 is 0x1010; separators print as "-", and
  // shortcuts follow a tab in the label.
  const auto entries = pavix::window_menu_entries();
  ASSERT_EQ(entries.size(), 13u);
  std::vector<std::string> labels;
  for (const auto& e : entries) {
    labels.push_back(e.separator ? "-" : std::to_string(e.id) + " " + std::string(e.label));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "-", "4096 About pavix (Window Info)", "-", "4097 Zoom In\tCtrl++",
                        "4098 Zoom Out\tCtrl+-", "4099 Reset Zoom\tCtrl+0", "-", "4112 Zoom 50%",
                        "4113 Zoom 75%", "4114 Zoom 100%", "4115 Zoom 125%", "4116 Zoom 150%",
                        "4117 Zoom 200%"}));
}

}  // namespace
