#pragma once
// Where the window goes when the options name a position, and on which
// screen. Pure: the window layer reads the monitors and applies the result.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "records/options.hpp"

namespace pavix {

struct ScreenChoice {
  // Logical position (x, y) for the window; nothing when no position is set.
  std::optional<std::pair<double, double>> position;
  // "Warning: Screen <n> not found, using primary monitor", without a line
  // feed, when the screen number names no monitor.
  std::optional<std::string> warning;
};

// Screens in numbering order: the lowest monitor (larger top edge) first,
// equal top edges from left to right; stable otherwise.
std::vector<MonitorRect> order_screens(std::span<const MonitorRect> monitors);

// The position for `pos` over the attached monitors (in any order).
ScreenChoice choose_screen_position(const std::optional<Position>& pos,
                                    std::span<const MonitorRect> monitors);

}  // namespace pavix
