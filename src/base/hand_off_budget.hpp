#pragma once
// How often a page may have the default browser started: once for each
// click or key press of the user's, and a few times a minute at most. A
// page's script can fire navigations in a loop; a person cannot click that
// fast, and a browser window per navigation would bury the desktop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace pavix {

class HandOffBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kPerMinute = 5;

  // A click or key press of the user's reached the page.
  void note_input() { ++inputs_; }

  // Spends the latest input on one hand-off: nothing when it may go, the
  // reason when not.
  std::optional<std::string_view> spend(Clock::time_point now);

 private:
  std::uint64_t inputs_ = 0;
  std::uint64_t spent_ = 0;        // the input the last hand-off spent
  std::deque<Clock::time_point> recent_;  // hand-offs of the last minute
};

}  // namespace pavix
