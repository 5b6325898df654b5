#include "base/hand_off_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pavix {
namespace {

using namespace std::chrono_literals;
using Clock = HandOffBudget::Clock;

// A run of steps: 'i' is a press of the user's, a number of seconds a
// hand-off asked for at that time; each ask's answer is listed in order
// ("" when it may go).
struct BudgetCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> answers;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, OnePerPressAndAFewAMinute) {
  HandOffBudget budget;
  const Clock::time_point start{};
  std::vector<std::string> answers;
  for (const std::string& step : GetParam().steps) {
    if (step == "i") {
      budget.note_input();
      continue;
    }
    const auto refusal = budget.spend(start + std::chrono::seconds(std::stoi(step)));
    answers.emplace_back(refusal ? *refusal : "");
  }
  EXPECT_EQ(answers, GetParam().answers);
}

const std::string kOnce = "one per click or key press";
const std::string kTooMany = "too many in the last minute";

INSTANTIATE_TEST_SUITE_P(
    HandOffs, Budget,
    ::testing::Values(
        BudgetCase{"no_press", {"0"}, {kOnce}},
        BudgetCase{"one_press_many_asks", {"i", "0", "0", "0"}, {"", kOnce, kOnce}},
        BudgetCase{"each_press_its_own", {"i", "0", "i", "1", "i", "2"}, {"", "", ""}},
        BudgetCase{"a_minute_holds_five",
                   {"i", "0", "i", "1", "i", "2", "i", "3", "i", "4", "i", "5", "i", "60"},
                   {"", "", "", "", "", kTooMany, ""}},
        // A refusal for the rate spends the press too.
        BudgetCase{"press_spent_when_too_many",
                   {"i", "0", "i", "0", "i", "0", "i", "0", "i", "0", "i", "30", "61", "i", "62"},
                   {"", "", "", "", "", kTooMany, kOnce, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavix
