/*
 * Numbers the monitors from bottom to top and then left to right, and shifts a requested position
 * by the chosen monitor's origin. A screen number that names no monitor keeps the position as
 * given and yields a warning.
 */
#include "loop/screen_choice.hpp"

#include <algorithm>

#include "base/contract_texts.hpp"

namespace pavix {

std::vector<MonitorRect> order_screens(std::span<const MonitorRect> monitors) {
  std::vector<MonitorRect> screens(monitors.begin(), monitors.end());
  std::stable_sort(screens.begin(), screens.end(), [](const MonitorRect& a, const MonitorRect& b) {
    // A larger top comes first: with tops 0 and 1080, the monitor at 1080 becomes screen 0.
    if (a.top != b.top) return a.top > b.top;
    return a.left < b.left;
  });
  return screens;
}

ScreenChoice choose_screen_position(const std::optional<Position>& pos,
                                    std::span<const MonitorRect> monitors) {
  ScreenChoice choice;
  if (!pos) return choice;
  const double x = pos->x;
  const double y = pos->y;
  if (!pos->screen) {
    choice.position = {x, y};
    return choice;
  }
  const std::int32_t screen = *pos->screen;
  const std::vector<MonitorRect> screens = order_screens(monitors);
  if (screen >= 0 && static_cast<std::size_t>(screen) < screens.size()) {
    const MonitorRect& m = screens[static_cast<std::size_t>(screen)];
    // Sums in double: an offset near the int32 limits must not overflow.
    choice.position = {x + m.left, y + m.top};
    return choice;
  }
  // Out of range, which includes any number when no monitors are given: x and y stay unshifted.
  choice.warning = contract::screen_not_found_line(screen);
  choice.position = {x, y};
  return choice;
}

}  // namespace pavix
