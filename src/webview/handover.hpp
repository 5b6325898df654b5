#pragma once
// The two hand-over points between the message intake and the event loop.
// Lock order when both are held: pending actions first, then the result.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
    std::unordered_map<std::string, std::unique_ptr<MessageReply>> gone;
    std::lock_guard guard(lock);
    gone.swap(service_replies);
    return ++document;
  }

  // Service mode: a request's reply waits here, under the JSON text of its
  // call id, for the caller's answer, which then goes back through it. Only
  // the shown document's are kept (begin_document drops the rest). A reply
  // not kept settles empty, and its answer goes by script as any other
  // line: the page sees the same either way, so the table is bounded.
  static constexpr std::size_t kMaxServiceReplies = 4096;
  std::unordered_map<std::string, std::unique_ptr<MessageReply>> service_replies;

  void keep_service_reply(std::string call_id, std::unique_ptr<MessageReply> reply) {
    std::lock_guard guard(lock);
    if (service_replies.size() < kMaxServiceReplies) {
      service_replies.try_emplace(std::move(call_id), std::move(reply));
    }
  }
  bool awaits_service_answers() {
    std::lock_guard guard(lock);
    return !service_replies.empty();
  }
  std::unique_ptr<MessageReply> take_service_reply(const std::string& call_id) {
    std::lock_guard guard(lock);
    auto kept = service_replies.find(call_id);
    if (kept == service_replies.end()) return nullptr;
    auto reply = std::move(kept->second);
    service_replies.erase(kept);
    return reply;
  }
  std::deque<PendingAction> take_all() {
    std::lock_guard guard(lock);
    return std::exchange(queue, {});
  }
};

}  // namespace pavix
