#pragma once
// The loop handler: the only code that touches the window and the web view
// once startup has handed over the main thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/result.hpp"
#include "platform/platform.hpp"
#include "loop/event_queue.hpp"
#include "bridge/resources.hpp"
#include "webview/handover.hpp"
#include "webview/page_store.hpp"

namespace pavix {

// Service mode: the scripts of caller lines the page has been handed and
// has not run yet. While their bytes are over kServiceUnrunBytes, standard
// input is not read: a page busy for long makes the caller wait at a full
// pipe instead of growing this process and the page's.
inline constexpr std::size_t kServiceUnrunBytes = 4 << 20;
// How long the result line waits at the run's end behind the page's requests
// for a caller that does not read them (service mode).
inline constexpr std::chrono::seconds kResultLineWait{10};
struct ServiceUnrun {
  std::size_t scripts = 0;
  std::size_t bytes = 0;
  // Counts the page processes that died: what a dead one was handed is
  // forgotten, whether or not its evaluations report back.
  std::uint64_t page_process = 0;
  std::unique_ptr<InputWatch> input;  // standard input, while it is read
};

struct LoopState {
  // What background threads posted; `proxy` posts into it.
  std::shared_ptr<AppEventQueue> events;
  EventProxy proxy;
  PlatformWindow* window = nullptr;
  PlatformWebView* web_view = nullptr;
  std::vector<std::string> close_buttons;
  bool escape_closes = true;  // Escape handled by the window ends the run
  std::optional<DebugInfo> debug_info;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<ResultSlot> result;
  std::shared_ptr<PendingActions> pending;
  // What the pages opened, each entry owned by the document that did.
  PageResources resources;
  // The top-level document shown now; actions of any other are dropped.
  DocumentId document = 0;
  // The message replies of calls still running, by call id (main thread
  // only). An id the page repeats while its first call runs is answered
  // the older way, by script.
  std::unordered_map<std::string, std::unique_ptr<MessageReply>> call_replies;
  // Service mode: the caller's answers the shown document got through its
  // requests' replies, and the lines handed to the page that it has not run
  // yet (see deliver_app_events).
  std::uint64_t service_answers = 0;
  std::shared_ptr<ServiceUnrun> service_unrun = std::make_shared<ServiceUnrun>();
  // Prefix that keeps reply scripts out of documents the tool does not
  // listen to (a page that navigated to another origin), e.g.
  // "if(location.origin==='http://host:1')". Empty: no guard.
  std::string reply_guard;
  // The page data of URL and folder mode: its last changes land (or are
  // named) at teardown, after the result line.
  std::shared_ptr<PageStore> store;
  // Service mode: the caller's unread lines are over their bound, and the
  // page holds its requests (hold_page_requests).
  bool output_full = false;
  // The page's size reports are obeyed only with the autoSize option.
  bool auto_size = false;
  int web_process_endings = 0;
  // Seams for tests.
  std::function<void(const MessageBoxResult&)> write_result = write_result_line;
  std::function<std::optional<std::string>()> version = [] { return std::optional<std::string>(); };
};

void handle_loop_event(LoopState& state, const LoopEvent& event, ControlFlow& flow);

}  // namespace pavix
