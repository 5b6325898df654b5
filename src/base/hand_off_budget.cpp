#include "base/hand_off_budget.hpp"

namespace pavix {

std::optional<std::string_view> HandOffBudget::spend(Clock::time_point now) {
  if (inputs_ == spent_) return "one per click or key press";
  // A press refused for the rate is spent too: it must not start something
  // long after the user made it.
  spent_ = inputs_;
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) recent_.pop_front();
  if (recent_.size() >= kPerMinute) return "too many in the last minute";
  recent_.push_back(now);
  return std::nullopt;
}

}  // namespace pavix
