#pragma once
// The two hand-over points between the message intake and the event loop.
// Lock order when both are held: pending actions first, then the result.
#include <deque>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "records/result.hpp"

namespace pavix {

struct ResultSlot {
  std::mutex lock;
  std::optional<MessageBoxResult> value;

  // For the loop and dispatch: never overwrites an earlier result.
  bool store_if_empty(MessageBoxResult result) {
    std::lock_guard guard(lock);
    if (value) return false;
    value = std::move(result);
    return true;
  }
  bool filled() {
    std::lock_guard guard(lock);
    return value.has_value();
  }
};

// Page actions waiting for the loop, in arrival order: two actions posted in
// one script turn must both be carried out.
struct PendingActions {
  std::mutex lock;
  std::deque<nlohmann::json> queue;

  void push(nlohmann::json action) {
    std::lock_guard guard(lock);
    queue.push_back(std::move(action));
  }
  std::deque<nlohmann::json> take_all() {
    std::lock_guard guard(lock);
    return std::exchange(queue, {});
  }
};

}  // namespace pavix
