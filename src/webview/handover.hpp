#pragma once
// The two hand-over points between the message intake and the event loop.
// Lock order when both are held: pending actions first, then the result.
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "records/result.hpp"

namespace pavix {

// The run's result. The page's own result (intake.cpp) replaces whatever is
// there; the results the loop and dispatch make (timeout, close, Escape, a
// window action) go in only while it is empty.
struct ResultSlot {
  std::mutex lock;
  std::optional<MessageBoxResult> value;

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

// A page's message for the loop, with the way to answer the document that
// posted it (none in tests and for messages nobody answers) and that
// document's number: it owns what the action opens.
struct PendingAction {
  nlohmann::json message;
  std::unique_ptr<MessageReply> reply;
  std::uint64_t document = 0;
};

// Page actions waiting for the loop, in arrival order: two actions posted in
// one script turn must both be carried out.
struct PendingActions {
  std::mutex lock;
  std::deque<PendingAction> queue;

  // Messages arrive on the main thread in order with the documents that
  // send them, so the number of the document shown when one arrives is its
  // sender's.
  std::uint64_t document = 0;

  void push(nlohmann::json action, std::unique_ptr<MessageReply> reply = nullptr) {
    std::lock_guard guard(lock);
    queue.push_back({std::move(action), std::move(reply), document});
  }
  // A new top-level document is shown; returns its number. The requests of
  // the one before can no longer be answered: their replies settle empty.
  std::uint64_t begin_document() {
    std::unordered_map<std::string, KeptReply> gone;
    std::lock_guard guard(lock);
    gone.swap(service_replies);
    service_reply_ages.clear();
    return ++document;
  }

  // Service mode: a request's reply waits here, under the JSON text of its
  // call id, for the caller's answer, which then goes back through it. Only
  // the shown document's are kept (begin_document drops the rest), and none
  // longer than the page API waits for a call's answer: a later one finds
  // no call (each keep and take drops those). A reply not kept settles
  // empty, and its answer goes by script as any other line: the page sees
  // the same either way, so the table is bounded.
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxServiceReplies = 4096;
  static constexpr std::chrono::milliseconds kServiceReplyLife{30000};  // page_api/1_storage.js
  struct KeptReply {
    std::unique_ptr<MessageReply> reply;
    Clock::time_point kept_at;
  };
  std::unordered_map<std::string, KeptReply> service_replies;
  std::deque<std::pair<Clock::time_point, std::string>> service_reply_ages;  // oldest first
  std::function<Clock::time_point()> now = Clock::now;  // a seam for tests

  void keep_service_reply(std::string call_id, std::unique_ptr<MessageReply> reply) {
    std::vector<std::unique_ptr<MessageReply>> expired;  // settled outside the lock
    std::lock_guard guard(lock);
    const auto at = now();
    expire_service_replies(at, expired);
    if (service_replies.size() >= kMaxServiceReplies) return;
    if (service_replies.try_emplace(call_id, KeptReply{std::move(reply), at}).second) {
      service_reply_ages.emplace_back(at, std::move(call_id));
    }
  }
  bool awaits_service_answers() {
    std::lock_guard guard(lock);
    return !service_replies.empty();
  }
  std::unique_ptr<MessageReply> take_service_reply(const std::string& call_id) {
    std::vector<std::unique_ptr<MessageReply>> expired;
    std::lock_guard guard(lock);
    expire_service_replies(now(), expired);
    auto kept = service_replies.find(call_id);
    if (kept == service_replies.end()) return nullptr;
    auto reply = std::move(kept->second.reply);
    service_replies.erase(kept);
    forget_answered_ages();
    return reply;
  }
  std::deque<PendingAction> take_all() {
    std::lock_guard guard(lock);
    return std::exchange(queue, {});
  }

 private:
  // Under the lock.
  void expire_service_replies(Clock::time_point at,
                              std::vector<std::unique_ptr<MessageReply>>& expired) {
    while (!service_reply_ages.empty() &&
           at - service_reply_ages.front().first >= kServiceReplyLife) {
      auto& [kept_at, call_id] = service_reply_ages.front();
      // The id may have been answered, and kept again for a later request.
      auto kept = service_replies.find(call_id);
      if (kept != service_replies.end() && kept->second.kept_at == kept_at) {
        expired.push_back(std::move(kept->second.reply));
        service_replies.erase(kept);
      }
      service_reply_ages.pop_front();
    }
  }
  // Under the lock. The ages of answered replies go now and then, so that
  // the list stays about as long as the table.
  void forget_answered_ages() {
    if (service_replies.empty()) {
      service_reply_ages.clear();
    } else if (service_reply_ages.size() > 2 * kMaxServiceReplies) {
      std::erase_if(service_reply_ages, [this](const auto& age) {
        auto kept = service_replies.find(age.second);
        return kept == service_replies.end() || kept->second.kept_at != age.first;
      });
    }
  }
};

}  // namespace pavix
