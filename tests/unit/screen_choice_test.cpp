/*
 * Tests choose_screen_position, which adds a Position's offsets to the corner of the monitor its
 * screen index picks from order_screens. A missing index uses the offsets as they are. An index
 * outside the list gives a warning and falls back to the primary monitor. Results are doubles, so
 * a large offset plus a corner does not overflow.
 */
#include "loop/screen_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pavix::MonitorRect;
using pavix::Position;

struct ScreenCase {
  std::string name;
  std::vector<MonitorRect> monitors;
  std::optional<Position> pos;
  std::optional<std::pair<double, double>> position;
  std::optional<std::string> warning;
};

TEST(ScreenChoice, PlacesWindowOnNumberedScreen) {
  const std::vector<MonitorRect> side_by_side{{1920, 0, 3840, 1080}, {0, 0, 1920, 1080}};
  const std::vector<MonitorRect> one_above{{0, 0, 1920, 1080}, {200, -1440, 2760, 0}};
  const std::vector<MonitorRect> left_of_primary{{-1280, 100, 0, 1124}, {0, 0, 1920, 1080}};
  // Indices -1 and 2 (equal to the count) are out of range and warn; with no monitors, even index
  // 0 warns. For "extreme offset", 2147483647 + 1920 gives 2147485567 exactly as a double.
  const std::vector<ScreenCase> cases{
      {"no pos", side_by_side, std::nullopt, std::nullopt, std::nullopt},
      {"no screen", side_by_side, Position{10, 20, std::nullopt}, {{10, 20}}, std::nullopt},
      {"left of two", side_by_side, Position{10, 20, 0}, {{10, 20}}, std::nullopt},
      {"right of two", side_by_side, Position{10, 20, 1}, {{1930, 20}}, std::nullopt},
      {"primary below upper", one_above, Position{5, 6, 0}, {{5, 6}}, std::nullopt},
      {"upper is second", one_above, Position{5, 6, 1}, {{205, -1434}}, std::nullopt},
      {"lower left monitor first", left_of_primary, Position{0, 0, 0}, {{-1280, 100}},
       std::nullopt},
      {"negative offsets", left_of_primary, Position{-50, -60, 1}, {{-50, -60}}, std::nullopt},
      {"screen -1", side_by_side, Position{7, 8, -1}, {{7, 8}},
       "Warning: Screen -1 not found, using primary monitor"},
      {"screen == count", side_by_side, Position{7, 8, 2}, {{7, 8}},
       "Warning: Screen 2 not found, using primary monitor"},
      {"no monitors", {}, Position{7, 8, 0}, {{7, 8}},
       "Warning: Screen 0 not found, using primary monitor"},
      {"extreme offset", side_by_side, Position{2147483647, 0, 1}, {{2147485567.0, 0}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pavix::ScreenChoice got = pavix::choose_screen_position(c.pos, c.monitors);
    EXPECT_EQ(got.position, c.position);
    EXPECT_EQ(got.warning, c.warning);
  }
}

// The third monitor, whose top is 50, sorts ahead of the two at the origin, and those two keep
// their input order.
TEST(ScreenChoice, OrderIsStableForEqualCorners) {
  const std::vector<MonitorRect> monitors{{0, 0, 100, 100}, {0, 0, 200, 200}, {0, 50, 10, 10}};
  const auto ordered = pavix::order_screens(monitors);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].top, 50);
  EXPECT_EQ(ordered[1].right, 100);
  EXPECT_EQ(ordered[2].right, 200);
}

}  // namespace
