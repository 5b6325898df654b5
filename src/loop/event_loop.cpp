#include "loop/event_loop.hpp"

#include <algorithm>
#include <exception>

#include "bridge/actions.hpp"
#include "bridge/reply_scripts.hpp"
#include "bridge/stream.hpp"
#include "bridge/udp.hpp"
#include "base/contract_texts.hpp"
#include "base/diagnostics.hpp"
#include "base/posix_io.hpp"
#include "base/text_escape.hpp"
#include "loop/dispatch.hpp"
#include "loop/window_info.hpp"
#include "loop/window_menu_requests.hpp"

namespace pavix {

namespace {

using Clock = std::chrono::steady_clock;

std::string first_label(const LoopState& state) {
  return state.close_buttons.empty() ? "Cancel" : state.close_buttons.front();
}

MessageBoxResult loop_result(const LoopState& state, std::string button) {
  MessageBoxResult result;
  result.button = std::move(button);
  result.debug = state.debug_info;
  return result;
}

MessageBoxResult timeout_result(const LoopState& state) {
  auto r = loop_result(state, first_label(state));
  r.timeout = true;
  return r;
}

MessageBoxResult close_result(const LoopState& state) {
  auto r = loop_result(state, first_label(state));
  r.closed = true;
  return r;
}

MessageBoxResult escape_result(const LoopState& state) {
  auto r = loop_result(state, "Cancel");
  r.dismissed = true;
  return r;
}

void show_window_info(LoopState& state) {
  PlatformWindow* window = state.window;
  PlatformWebView* view = state.web_view;
  auto version = state.version;
  // The text is composed once the zoom has arrived, from the geometry of
  // that moment.
  view->evaluate_for_value(std::string(kZoomQueryScript), [=](ScriptOutcome outcome) {
    std::string zoom(kDefaultZoomText);
    if (outcome.json_value) {
      auto value = nlohmann::json::parse(*outcome.json_value, nullptr, false);
      if (value.is_string()) zoom = value.get<std::string>();
    }
    std::string text = window_info_text(window->geometry(), zoom, version());
    view->evaluate(about_script(text), [](std::optional<std::string> error) {
      if (error) write_error_line(std::string(contract::kShowAboutFailed) + *error);
    });
  });
}

void apply_zoom(LoopState& state, std::int32_t request) {
  state.web_view->evaluate(zoom_script(request), [](std::optional<std::string> error) {
    if (error) write_error_line(std::string(contract::kSetZoomFailed) + *error);
  });
}

// Runs before every event but a WakeUp: the menu's requests, the deadline.
// Returns true when the time-out result was stored and the event is done.
bool before_each_event_but_wake_up(LoopState& state, ControlFlow& flow) {
  if (ABOUT_REQUESTED.exchange(false)) show_window_info(state);
  if (auto zoom = ZOOM_REQUEST.exchange(0); zoom != 0) apply_zoom(state, zoom);
  if (state.deadline) {
    flow.wait_until(*state.deadline);
  } else {
    flow.wait();
  }
  if (state.deadline && Clock::now() >= *state.deadline) {
    if (state.result->store_if_empty(timeout_result(state))) {
      flow.exit(0);
      return true;
    }
  }
  return false;
}

void on_close_requested(LoopState& state, ControlFlow& flow) {
  state.result->store_if_empty(close_result(state));
  flow.exit(0);
}

void toggle_fullscreen_key(LoopState& state) {
  diag("F11 pressed - toggling fullscreen");
  if (!state.window->is_fullscreen()) {
    diag("Entering fullscreen");
    state.window->set_fullscreen(true);
  } else {
    diag("Exiting fullscreen");
    state.window->set_fullscreen(false);
  }
}

void on_key(LoopState& state, const KeyInput& key, ControlFlow& flow) {
  if (!key.pressed) return;
  const std::string& name = key.name;
  if (diagnostics_on()) diag("KeyboardInput event - physical_key: " + name);
  if (name == "Escape") {
    if (state.window->is_fullscreen()) {
      state.window->set_fullscreen(false);
      return;
    }
    if (!state.escape_closes) return;
    state.result->store_if_empty(escape_result(state));
    flow.exit(0);
  } else if (name == "F11") {
    toggle_fullscreen_key(state);
  }
}

// The message page asks for the size of its content; the window takes it as
// far as the monitor's work area allows.
void fit_to_content(LoopState& state, const nlohmann::json& message) {
  if (!state.auto_size) return;
  auto width = message.find("width");
  auto height = message.find("height");
  if (width == message.end() || height == message.end() || !width->is_number() ||
      !height->is_number()) {
    return;
  }
  const double w = width->get<double>();
  const double h = height->get<double>();
  if (!(w >= 1 && h >= 1)) return;  // also turns away NaN
  const auto [max_w, max_h] = state.window->max_inner_size();
  state.window->set_inner_size(std::min(w, max_w), std::min(h, max_h));
}

// A network call that answers through its message reply keeps the reply
// until its answer comes; every other message's reply is dropped, which
// settles it with nothing.
void keep_call_reply(LoopState& state, const std::string& action, PendingAction& pending) {
  auto reply = std::move(pending.reply);  // dropped on return unless kept
  if (!reply || !answered_by_message_reply(action)) return;
  auto id = pending.message.find("_cbid");
  if (id == pending.message.end() || !id->is_string()) return;
  state.call_replies.try_emplace(id->get<std::string>(), std::move(reply));
}

// A call under an id whose answer is still awaited is refused at once: it
// would otherwise be answered with the other call's answer.
bool refuse_duplicate_call(LoopState& state, const std::string& action, PendingAction& pending) {
  if (!pending.reply || !answered_by_message_reply(action)) return false;
  auto id = pending.message.find("_cbid");
  if (id == pending.message.end() || !id->is_string()) return false;
  if (!state.call_replies.contains(id->get<std::string>())) return false;
  const AppEvent refusal = CallFailed{id->get<std::string>(), std::string(kCallIdInUse)};
  if (auto answer = call_answer(refusal)) pending.reply->answer(answer->text);
  return true;
}

void dispatch_one(LoopState& state, PendingAction& pending) {
  const nlohmann::json& message = pending.message;
  if (!message.is_object()) return;
  // Its document has gone while the message waited: nothing may be opened
  // for it, and its reply settles empty.
  if (pending.document != state.document) return;
  if (message.contains("_resize") && !message.contains("_action")) {
    fit_to_content(state, message);
    return;
  }
  auto it = message.find("_action");
  if (it == message.end() || !it->is_string()) return;
  const std::string action = it->get<std::string>();
  write_error_line(std::string(contract::kReceivedAction) + diagnostic_text(action));
  if (refuse_duplicate_call(state, action, pending)) return;
  DispatchContext ctx{*state.window, *state.result, state.proxy, state.resources,
                      pending.document};
  try {
    dispatch_action(action, message, ctx);
    // Only a call that started is answered; its answer is taken from the
    // queue on this thread, after every action of the batch is dispatched.
    keep_call_reply(state, action, pending);
  } catch (...) {
    write_error_line(contract::panicked_line(diagnostic_text(action)));
  }
}

bool exit_on_result(LoopState& state, ControlFlow& flow) {
  if (!state.result->filled()) return false;
  diag("MainEventsCleared: Result is set, exiting");
  flow.exit(0);
  return true;
}

// The caller's lines a dead page process was handed are gone with it; the
// caller may write again.
void forget_unrun_service_lines(ServiceUnrun& unrun) {
  ++unrun.page_process;
  unrun.scripts = 0;
  unrun.bytes = 0;
  if (unrun.input) unrun.input->resume();
}

// A page whose process died shows nothing and answers nothing: it is shown
// once more, and if that dies too the run ends as if the window were closed.
void on_web_process_ended(LoopState& state, const WebProcessEnded& ended, ControlFlow& flow) {
  end_resources(state.resources);  // their document died with the process
  forget_unrun_service_lines(*state.service_unrun);
  if (++state.web_process_endings == 1) {
    write_error_line("The web view's page process ended (" + ended.reason +
                     "); showing the page again");
    state.web_view->reload_content();
    return;
  }
  write_error_line("The web view's page process ended again (" + ended.reason + "); closing");
  on_close_requested(state, flow);
}

void on_teardown(LoopState& state) {
  end_resources(state.resources);
  std::optional<MessageBoxResult> result;
  {
    std::lock_guard guard(state.result->lock);
    result = state.result->value;
  }
  if (result) state.write_result(*result);
  // Service mode: the result waits behind the page's requests for a caller
  // that reads slowly, but not for one that never reads.
  flush_stdout_lines(kResultLineWait);
  if (state.store) state.store->finish();
  if (state.events) state.events->close();
}

// Answers the call through its message reply, when it kept one: the reply
// reaches only the document that made the call, whatever is shown now.
bool answer_call(LoopState& state, const AppEvent& event) {
  if (state.call_replies.empty()) return false;
  auto answer = call_answer(event);
  if (!answer) return false;
  auto kept = state.call_replies.find(*answer->callback_id);
  if (kept == state.call_replies.end()) return false;
  kept->second->answer(answer->text);
  state.call_replies.erase(kept);
  return true;
}

// The size of a batch of caller lines at which it is sent: the size at which
// the web view sends its batch anyway.
constexpr std::size_t kServiceScriptBytes = 1 << 20;

// Empties `text`, and gives its room back when it is far larger than a usual
// batch's: a long caller line or reply is then not held once more while the
// page is handed it.
void release(std::string& text) {
  if (text.capacity() > 2 * kServiceScriptBytes) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

void evaluate_reply(LoopState& state, std::string script,
                    std::function<void(std::optional<std::string>)> done = {}) {
  if (state.reply_guard.empty()) {
    state.web_view->evaluate(script, std::move(done));
    return;
  }
  // One allocation: an HTTP reply can be megabytes long.
  std::string guarded;
  guarded.reserve(state.reply_guard.size() + script.size() + 2);
  guarded += state.reply_guard;
  guarded += '{';
  guarded += script;
  guarded += '}';
  release(script);
  state.web_view->evaluate(guarded, std::move(done));
}

// The caller has not read what the page asked for some while: the page's
// channel holds its further requests (they wait in the page, as its calls
// wait for a slow answer) until the caller has read half of what waits.
void hold_page_requests(LoopState& state, bool hold) {
  state.output_full = hold;
  constexpr std::string_view kFlow = "document.dispatchEvent(new CustomEvent('pavix-flow',";
  evaluate_reply(state, std::string(kFlow) + (hold ? "{detail:'hold'}))" : "{detail:'go'}))"));
}

void on_app_event(LoopState& state, const AppEvent& event) {
  if (auto script = reply_script(event)) evaluate_reply(state, std::move(*script));
}

// A new top-level document replaced the one shown: what the old one opened
// ends now, with nobody left to hear it.
void on_document_started(LoopState& state) {
  if (!state.pending) return;  // the message page opens nothing
  state.document = state.pending->begin_document();
  end_resources(state.resources, state.document);
  state.call_replies.clear();  // their documents are gone; each settles empty
  state.service_answers = 0;   // a new document counts its own
  if (state.output_full) hold_page_requests(state, true);
}

// The stream an event speaks of, when it has one.
std::optional<std::int32_t> stream_of(const AppEvent& event) {
  if (const auto* data = std::get_if<TcpData>(&event)) return data->stream_id;
  if (const auto* closed = std::get_if<TcpClosed>(&event)) return closed->stream_id;
  if (const auto* error = std::get_if<TcpError>(&event)) return error->stream_id;
  if (const auto* done = std::get_if<TcpConnectDone>(&event)) return done->stream_id;
  return std::nullopt;
}

// An event of a stream or listener reaches the page only while the document
// that opened it is shown and has not closed it.
bool for_shown_document(const LoopState& state, const AppEvent& event) {
  if (const auto* datagram = std::get_if<UdpReceived>(&event)) {
    return state.resources.listeners->owned_by(datagram->listen_id, state.document);
  }
  // A connect's answer always goes: its call id is its document's, and its
  // stream may have ended (and left the table) before the answer came.
  if (std::holds_alternative<TcpConnectDone>(event)) return true;
  auto stream = stream_of(event);
  return !stream || state.resources.streams->owned_by(*stream, state.document);
}

// A stream that ended (or never came up) leaves the table once the page has
// been told.
void forget_ended_stream(LoopState& state, const AppEvent& event) {
  const auto* connected = std::get_if<TcpConnectDone>(&event);
  const bool ended = std::holds_alternative<TcpClosed>(event) || (connected && connected->error);
  if (!ended) return;
  if (auto stream = stream_of(event)) state.resources.streams->erase(*stream);
}

// What one batch hands the page of each stream and listener. The bytes go
// back to their readers' backlogs once the page has run the batch's scripts:
// only then has the page taken them.
class HandedOver {
 public:
  void add(const AppEvent& event) {
    if (const auto* data = std::get_if<TcpData>(&event)) {
      if (streams_.empty() || streams_.back().first != data->stream_id) {
        streams_.emplace_back(data->stream_id, 0);
      }
      streams_.back().second += data->data.size();
    } else if (const auto* datagram = std::get_if<UdpReceived>(&event)) {
      listeners_.emplace_back(datagram->listen_id, datagram->data.size());
    }
  }
  bool empty() const { return streams_.empty() && listeners_.empty(); }
  void give_back(const StreamTable& streams, const ListenerTable& listeners) const {
    for (const auto& [id, bytes] : streams_) {
      if (auto link = streams.find(id)) link->backlog().taken(bytes);
    }
    for (const auto& [id, bytes] : listeners_) {
      if (auto link = listeners.find(id)) link->backlog().taken(bytes);
    }
  }

 private:
  std::vector<std::pair<std::int32_t, std::size_t>> streams_;
  std::vector<std::pair<std::string, std::size_t>> listeners_;
};

void give_back_after_scripts(LoopState& state, HandedOver handed) {
  if (handed.empty()) return;
  if (!state.web_view) {
    handed.give_back(*state.resources.streams, *state.resources.listeners);
    return;
  }
  state.web_view->after_scripts(
      [streams = state.resources.streams, listeners = state.resources.listeners,
       handed = std::move(handed)] { handed.give_back(*streams, *listeners); });
}

// The caller is gone: a window left open would serve nobody.
void end_for_gone_caller(LoopState& state, ControlFlow& flow) {
  write_error_line("Warning: standard output was closed by its reader; ending the run");
  state.result->store_if_empty(close_result(state));
  flow.exit(0);
}

// The caller's lines of one batch (service mode), for the page in one
// script. Sent before anything that must reach the page after them, and when
// it reaches kServiceScriptBytes.

struct ServiceLines {
  std::string lines;  // see append_service_line
};

// Reply scripts go only to a document the tool listens to. Checked
// natively first, at most once for the batch (nothing navigates while it is
// handled) and only when a script is due: the guard inside each script runs
// in the page, where a document the tool does not listen to has had its say.
struct Listened {
  std::optional<bool> known;
  bool ask(const LoopState& state) {
    if (!known) known = state.web_view && state.web_view->shows_own_document();
    return *known;
  }
};

// Sent at once, not held for the end of the batch as other reply scripts
// are: the loop counts what the page has not run yet (see
// answer_service_request).
void send_service_lines(LoopState& state, ServiceLines& batch, Listened& listened) {
  if (batch.lines.empty()) return;
  if (listened.ask(state)) {
    auto unrun = state.service_unrun;
    const std::size_t bytes = batch.lines.size();
    ++unrun->scripts;
    unrun->bytes += bytes;
    if (unrun->bytes > kServiceUnrunBytes && unrun->input) unrun->input->pause();
    std::string script = service_lines_script(batch.lines, state.service_answers);
    release(batch.lines);
    evaluate_reply(state, std::move(script),
                   [unrun, bytes, process = unrun->page_process](std::optional<std::string>) {
                     if (process != unrun->page_process) return;
                     --unrun->scripts;
                     unrun->bytes -= bytes;
                     if (unrun->bytes <= kServiceUnrunBytes && unrun->input) unrun->input->resume();
                   });
  }
  batch.lines.clear();
}

// A line that answers a request of the shown document goes back through the
// request's own reply, as a native call's answer does: no script is made or
// compiled for it. WebKit hands a reply to the page after the scripts
// already there, but may hand it after scripts evaluated later too; so an
// answer takes the reply only when the page has run every script of lines
// before it, and each later script waits in the page for the answers
// before it (service_lines_script). Otherwise the answer goes by script
// with the lines around it, and its reply settles empty.
bool answer_service_request(LoopState& state, const std::string& line, ServiceLines& batch) {
  if (!state.pending || !state.pending->awaits_service_answers()) return false;
  auto id = service_call_id(line);
  if (!id) return false;
  auto reply = state.pending->take_service_reply(std::string(*id));
  if (!reply || !batch.lines.empty() || state.service_unrun->scripts > 0) return false;
  reply->answer(service_answer(line));
  ++state.service_answers;
  return true;
}

void take_service_line(LoopState& state, const std::string& line, ServiceLines& batch,
                       Listened& listened) {
  if (answer_service_request(state, line, batch)) return;
  append_service_line(batch.lines, line);
  if (batch.lines.size() >= kServiceScriptBytes) send_service_lines(state, batch, listened);
}

// What the background threads (and calls that finished at once) posted.
void deliver_app_events(LoopState& state, ControlFlow& flow) {
  if (!state.events) return;
  Listened listened;
  ServiceLines service;
  HandedOver handed;
  for (auto& app : state.events->take_all()) {
    if (auto* line = std::get_if<ServiceMessage>(&app)) {
      take_service_line(state, line->line, service, listened);
      release(line->line);  // in the batch now
      continue;
    }
    send_service_lines(state, service, listened);  // keeps the order of events
    if (std::holds_alternative<OutputClosed>(app)) {
      end_for_gone_caller(state, flow);
      continue;
    }
    if (const auto* output = std::get_if<OutputFlow>(&app)) {
      hold_page_requests(state, output->full);
      continue;
    }
    if (answer_call(state, app)) continue;
    handed.add(app);
    if (!for_shown_document(state, app)) continue;
    if (listened.ask(state)) on_app_event(state, app);
    forget_ended_stream(state, app);
  }
  send_service_lines(state, service, listened);
  give_back_after_scripts(state, std::move(handed));
}

void on_end_of_batch(LoopState& state, ControlFlow& flow) {
  if (exit_on_result(state, flow)) return;
  auto actions = state.pending->take_all();
  if (actions.empty()) return;
  if (state.events) state.events->hold_wake_ups_until_taken();
  for (auto& pending : actions) dispatch_one(state, pending);
  // Calls that finished at once (or were refused) are answered in the same
  // turn, not one wake-up later.
  deliver_app_events(state, flow);
  // An action may have stored a result (escape). Nothing else may wake the
  // loop, so this batch's end stands in for the next one.
  exit_on_result(state, flow);
}

}  // namespace

void handle_loop_event(LoopState& state, const LoopEvent& event, ControlFlow& flow) {
  if (std::holds_alternative<WakeUp>(event)) {
    deliver_app_events(state, flow);
    return;
  }
  if (before_each_event_but_wake_up(state, flow)) return;
  if (std::holds_alternative<CloseRequested>(event)) {
    on_close_requested(state, flow);
  } else if (const auto* key = std::get_if<KeyInput>(&event)) {
    on_key(state, *key, flow);
  } else if (std::holds_alternative<EndOfBatch>(event)) {
    on_end_of_batch(state, flow);
  } else if (std::holds_alternative<Teardown>(event)) {
    on_teardown(state);
  } else if (const auto* ended = std::get_if<WebProcessEnded>(&event)) {
    on_web_process_ended(state, *ended, flow);
  } else if (std::holds_alternative<DocumentStarted>(event)) {
    on_document_started(state);
  }
}

}  // namespace pavix
