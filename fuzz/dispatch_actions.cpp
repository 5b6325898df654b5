// Page actions through dispatch_action with a recording window, in sequences
// (the input is one JSON message or an array of them, carried out in order
// with shared registries, as one run would).
//
// The network operations are replaced by the recording definitions below, so
// no socket is ever opened to a host a fuzzer made up. Each action must do
// exactly what an independent reading of its parameters says: the same window
// calls, the same operation with the same port, stream id, time-out and
// texts, the tables of streams and listeners in step, and never an exception.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/operations.hpp"
#include "bridge/stream.hpp"
#include "fuzz_check.hpp"
#include "loop/dispatch.hpp"

using nlohmann::json;
using pavix::fuzz::require;

namespace {

// One started operation or one window call, as a comparable record.
struct Call {
  std::string what;
  json args;
  std::shared_ptr<const void> link;  // the stream or listener the operation serves
  // Links are compared by pointer identity, so an expected call matches only if it carries the
  // very table entry the action passed on; this is why dispatch_one fills in the expected links
  // from the tables after the call.
  bool operator==(const Call& other) const {
    return what == other.what && args == other.args && link == other.link;
  }
};

// A function-local static gives the window and every recording operation one shared log;
// dispatch_one clears it before each action, so only that action's calls are compared.
std::vector<Call>& calls() {
  static std::vector<Call> recorded;
  return recorded;
}

// Window calls and operations without a stream or listener leave the link empty, and an empty
// expected link compares equal to it.
void record(std::string what, json args, std::shared_ptr<const void> link = {}) {
  calls().push_back({std::move(what), std::move(args), std::move(link)});
}

// Each setter is recorded, and the fullscreen and maximized flags are kept, so later actions in
// the same sequence see what earlier ones set.
class RecordingWindow final : public pavix::PlatformWindow {
 public:
  void set_title(const std::string& title) override { record("title", title); }
  bool is_fullscreen() const override { return fullscreen; }
  void set_fullscreen(bool on) override {
    fullscreen = on;
    record("fullscreen", on);
  }
  bool is_maximized() const override { return maximized; }
  void set_maximized(bool on) override {
    maximized = on;
    record("maximized", on);
  }
  void minimize() override { record("minimize", nullptr); }
  void set_inner_size(double w, double h) override { record("size", {w, h}); }
  void set_outer_position(double x, double y) override { record("position", {x, y}); }
  void set_always_on_top(bool on) override { record("top", on); }
  // Fixed answers, so no result depends on a real screen.
  pavix::WindowGeometry geometry() const override { return {}; }
  std::pair<double, double> max_inner_size() const override { return {1920, 1080}; }

  // Public so expected_calls and dispatch_one can read the state as it was before an action.
  bool fullscreen = false;
  bool maximized = false;
};

}  // namespace

// The operations dispatch_action starts, recorded instead of run.
namespace pavix {

// Each recording lists its arguments in the same order expected_calls builds them; the EventProxy
// is ignored, so nothing is sent back to a page.
void start_udp_send(std::string cbid, std::string host, std::uint16_t port, std::string data,
                    EventProxy) {
  record("udp-send", {cbid, host, port, data});
}
void start_udp_broadcast(std::string cbid, std::uint16_t port, std::string data, EventProxy) {
  record("udp-broadcast", {cbid, port, data});
}
void start_udp_send_receive(std::string cbid, std::string host, std::uint16_t port,
                            std::string data, std::uint64_t timeout_ms, EventProxy) {
  record("udp-send-receive", {cbid, host, port, data, timeout_ms});
}
void start_udp_listener(std::string cbid, std::uint16_t port, std::string listen_id,
                        std::shared_ptr<ListenerLink> link,
                        std::shared_ptr<ListenerTable> listeners, EventProxy) {
  // The stop flag must still be false: a link already stopped would end the listener before it
  // starts.
  require(link && !link->stop()->load(), "a listener starts with a fresh link");
  // The listener must already be in the table under its id when the operation starts.
  require(listeners && listeners->find(listen_id) == link,
          "a listener is entered in the table it leaves when it ends");
  record("udp-listen", {cbid, port, listen_id}, link);
}
void start_tcp_connect(std::string host, std::uint16_t port, bool tls, std::string cbid,
                       std::int32_t stream_id, std::shared_ptr<StreamLink> link, EventProxy) {
  require(link && !link->stop()->load(), "a connection starts with a fresh link");
  record("tcp-connect", {host, port, tls, cbid, stream_id}, link);
}
void start_tcp_write(std::string cbid, std::int32_t stream_id, std::shared_ptr<StreamLink> link,
                     std::string data, EventProxy) {
  record("tcp-write", {cbid, stream_id, data}, link);
}
void start_tcp_upgrade(std::int32_t stream_id, std::shared_ptr<StreamLink> link,
                       std::string servername, std::string cbid, EventProxy) {
  record("tcp-upgrade-tls", {stream_id, servername, cbid}, link);
}
void start_http_fetch(std::string cbid, std::string url, std::string method, std::string headers,
                      std::string body, DocumentId owner, std::shared_ptr<FetchTable> fetches,
                      FetchOptions, EventProxy) {
  // The owner must be 1, the document id dispatch_one puts in its context.
  require(owner == 1 && fetches, "a fetch belongs to the calling document");
  record("http-fetch", {cbid, url, method, headers, body});
}
// Abort only sets the flag, and wake does nothing, as no fetch is running here.
void FetchAbort::abort() { aborted_.store(true); }
void FetchAbort::wake() {}

}  // namespace pavix

namespace {

// Independent readings of the parameter kinds.
const json* find(const json& msg, const char* name) {
  // Returns null for an absent member; callers pass only objects, which dispatch_one checks.
  auto it = msg.find(name);
  return it == msg.end() ? nullptr : &*it;
}

std::optional<bool> flag(const json& msg, const char* name) {
  const json* v = find(msg, name);
  // A member of the wrong type counts as absent.
  return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

std::optional<double> number(const json& msg, const char* name) {
  const json* v = find(msg, name);
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

std::string text(const json& msg, const char* name, const char* fallback = "") {
  const json* v = find(msg, name);
  // The fallback serves both an absent member and a non-string one.
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// A non-negative integer, or nothing.
std::optional<std::uint64_t> whole(const json* v) {
  // Floats are refused here even when integral, and so are negative signed integers: -1 and 3.0
  // give nothing, 7 gives 7.
  if (!v || v->is_number_float()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
  return std::nullopt;
}

// A whole number from 0 to 65535 (an integral float counts), or nothing:
// the call is then rejected and no operation starts.
std::optional<std::uint16_t> port(const json& msg) {
  const json* v = find(msg, "port");
  // An integral float in range is accepted: 80.0 gives 80, while 80.5 and 65536.0 give nothing.
  if (v && v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d <= 65535 && std::floor(d) == d) return static_cast<std::uint16_t>(d);
    return std::nullopt;
  }
  auto w = whole(v);
  // 70000 gives nothing, like a missing or negative port.
  if (!w || *w > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*w);
}

// One of the ids issued so far (1 .. last), or nothing.
std::optional<std::int32_t> stream_id(const json& msg, std::uint32_t last) {
  const json* v = find(msg, "streamId");
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // 2.0 is accepted as 2, while 2.5 is refused.
  if (v->is_number_float() && std::floor(d) != d) return std::nullopt;
  // Integers of 0 or below are refused before the double comparison.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 1) {
    return std::nullopt;
  }
  // With last at 0 no id passes; with last at 3, an id of 4 is refused even if it was never
  // issued.
  if (!(d >= 1 && d <= last)) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

// One input's state, shared by all messages of a sequence: window flags, result slot, tables and
// id counters.
struct Run {
  RecordingWindow window;
  pavix::ResultSlot result;
  pavix::PageResources resources;
};

// What the action must have done, given the state before it.
std::vector<Call> expected_calls(const std::string& action, const json& m, Run& run) {
  // Read before the action, because toggles depend on the prior state: toggleFullscreen while
  // fullscreen expects a call with false.
  const bool fullscreen = run.window.fullscreen;
  const bool maximized = run.window.maximized;
  std::vector<Call> out;
  auto add = [&out](std::string what, json args, std::shared_ptr<const void> link = {}) {
    out.push_back({std::move(what), std::move(args), std::move(link)});
  };
  const auto& streams = *run.resources.streams;
  const std::uint32_t last_stream = run.resources.streams_issued;
  if (action == "toggleFullscreen") {
    add("fullscreen", !fullscreen);
  } else if (action == "setFullscreen" || action == "setAlwaysOnTop") {
    // A missing or non-boolean `enabled` means no window call.
    if (auto on = flag(m, "enabled")) add(action == "setFullscreen" ? "fullscreen" : "top", *on);
  } else if (action == "minimize") {
    add("minimize", nullptr);
  } else if (action == "maximize") {
    add("maximized", !maximized);
  } else if (action == "setSize" || action == "setPosition") {
    const bool size = action == "setSize";
    auto a = number(m, size ? "width" : "x");
    auto b = number(m, size ? "height" : "y");
    if (a && b) {
      // A maximized window is expected to be unmaximized before it is resized or moved.
      if (maximized) add("maximized", false);
      add(size ? "size" : "position", {*a, *b});
    }
  } else if (action == "escape") {
    // Escape makes a window call only when fullscreen; its effect on the result slot is checked in
    // dispatch_one.
    if (fullscreen) add("fullscreen", false);
  } else if (action == "setTitle") {
    const json* t = find(m, "title");
    if (t && t->is_string()) add("title", *t);
  } else if (action == "udp-send") {
    if (auto p = port(m)) add(action, {text(m, "_cbid"), text(m, "host"), *p, text(m, "data")});
  } else if (action == "udp-broadcast") {
    if (auto p = port(m)) add(action, {text(m, "_cbid"), *p, text(m, "data")});
  } else if (action == "udp-send-receive") {
    if (auto p = port(m)) {
      // The time-out defaults to 5000 when it is absent, negative or a float.
      add(action, {text(m, "_cbid"), text(m, "host"), *p, text(m, "data"),
                   whole(find(m, "timeoutMs")).value_or(5000)});
    }
  } else if (action == "udp-listen") {
    // The link is checked against the table after the call.
    if (auto p = port(m)) {
      // The next listen id is predicted from the counter: after two issued listeners, "L3".
      add(action, {text(m, "_cbid"), *p, "L" + std::to_string(run.resources.listeners_issued + 1)});
    }
  } else if (action == "tcp-connect") {
    if (auto p = port(m)) {
      // `tls` defaults to false, and the stream id is the next one: with 4 issued, 5.
      add(action, {text(m, "host"), *p, flag(m, "tls").value_or(false), text(m, "_cbid"),
                   static_cast<std::int32_t>(last_stream + 1)});
    }
  } else if (action == "tcp-write") {
    auto id = stream_id(m, last_stream);
    // A write is expected only for an id both issued and still found in the table, using the same
    // document id 1 as the context.
    if (auto link = id ? streams.find(*id, 1) : nullptr) {
      add(action, {text(m, "_cbid"), *id, text(m, "data")}, link);
    }
  } else if (action == "tcp-upgrade-tls") {
    auto id = stream_id(m, last_stream);
    if (auto link = id ? streams.find(*id, 1) : nullptr) {
      add(action, {*id, text(m, "servername"), text(m, "_cbid")}, link);
    }
  } else if (action == "http-fetch") {
    // Every http-fetch is expected to start, whatever its parameters, with GET and "{}" filling in
    // a missing method and headers.
    add(action, {text(m, "_cbid"), text(m, "url"), text(m, "method", "GET"),
                 text(m, "headers", "{}"), text(m, "body")});
  }
  // Actions not named above, including tcp-close and udp-close-listen, expect no recorded call.
  return out;
}

void dispatch_one(const json& m, Run& run, const pavix::EventProxy& proxy) {
  // Elements of an input array may be anything, so non-objects are skipped.
  if (!m.is_object()) return;
  const json* name = find(m, "_action");
  if (!name || !name->is_string()) return;  // the loop passes on only text names
  const std::string action = name->get<std::string>();

  // Computed before dispatch, because the action changes the state the expectation depends on.
  std::vector<Call> expected = expected_calls(action, m, run);
  // Escape is expected to store a result only when not fullscreen and `canClose` is not false.
  const bool could_close = !run.window.fullscreen && flag(m, "canClose").value_or(true);
  // A filled slot must stay filled; the stored value is checked only when escape fills an empty
  // slot.
  const bool had_result = run.result.value.has_value();
  pavix::PageResources& res = run.resources;
  const std::uint32_t listeners_before = res.listeners_issued;
  const std::uint32_t streams_before = res.streams_issued;
  const std::size_t listener_count = res.listeners->size();
  const std::size_t stream_count = res.streams->size();
  // The entry a close names, as it was before the call.
  auto named_stream = stream_id(m, streams_before);
  // Kept so its stop flag can still be checked after a close removes it from the table.
  auto stream_before = named_stream ? res.streams->find(*named_stream, 1) : nullptr;
  const json* listen_id = find(m, "listenId");
  auto listener_before = listen_id && listen_id->is_string()
                             ? res.listeners->find(listen_id->get<std::string>(), 1)
                             : nullptr;

  // Clears the log so that only this action's calls are compared.
  calls().clear();
  // Document id 1 is what start_http_fetch and the table lookups expect.
  pavix::DispatchContext ctx{run.window, run.result, proxy, res, 1};
  try {
    pavix::dispatch_action(action, m, ctx);
  } catch (const std::exception& e) {
    // Any exception breaks the property, and libFuzzer keeps the input.
    pavix::fuzz::broken("dispatch_action never throws on a page's message", e.what());
  }

  // Links come from the tables; fill them in where they belong.
  if (action == "udp-listen" && expected.size() == 1) {
    const std::string id = expected[0].args[2];
    // Exactly one new entry, under the predicted id and with the counter advanced by one.
    require(res.listeners_issued == listeners_before + 1 &&
                res.listeners->size() == listener_count + 1 && res.listeners->find(id, 1),
            "a listener is registered under the next listen id", id);
    // Taken from the table, so the comparison below proves that the operation got the registered
    // link.
    expected[0].link = res.listeners->find(id, 1);
  } else if (action == "tcp-connect" && expected.size() == 1) {
    const std::int32_t id = expected[0].args[4];
    require(res.streams_issued == streams_before + 1 && res.streams->find(id, 1),
            "a stream is registered under the next stream id");
    expected[0].link = res.streams->find(id, 1);
  } else if (action == "tcp-close") {
    // Looked up without a document id, so the stream must be gone from the table entirely.
    require(!named_stream || !res.streams->find(*named_stream), "a closed stream leaves the table");
    require(!stream_before || stream_before->stop()->load(), "closing ends the stream");
    // With 3 streams, closing an existing one leaves 2; closing an unknown id leaves 3.
    require(res.streams->size() == stream_count - (stream_before ? 1 : 0),
            "a close takes out only the stream it names");
  } else if (action == "udp-close-listen") {
    require(!listener_before || listener_before->stop()->load(), "closing a listener stops it");
    require(res.listeners->size() == listener_count - (listener_before ? 1 : 0),
            "a closed listener leaves the table");
  }
  // Compares the calls in order, each with its arguments and link identity.
  require(calls() == expected, "an action does exactly what its parameters say", m.dump());

  const bool started = !expected.empty();
  // A refused listen or connect, like any other action, must leave the counters unchanged.
  if (action != "udp-listen" || !started) require(res.listeners_issued == listeners_before, "listen ids are issued only by a started udp-listen");
  if (action != "tcp-connect" || !started) require(res.streams_issued == streams_before, "stream ids are issued only by a started tcp-connect");

  // Escape fills the slot only when the window could close and the slot was empty.
  if (action == "escape" && could_close && !had_result) {
    const auto& stored = run.result.value;
    require(stored && stored->button == "Cancel" && stored->dismissed == true && !stored->value &&
                !stored->form && !stored->closed && !stored->timeout && !stored->debug,
            "escape stores Cancel, dismissed and nothing else");
  } else {
    require(run.result.value.has_value() == had_result, "only escape fills the result slot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parsed without exceptions; text that is not JSON is simply skipped.
  const json input = json::parse(pavix::fuzz::as_text(data, size), nullptr, false);
  if (input.is_discarded()) return 0;
  // A fresh Run for each input, so every sequence starts unmaximized, not fullscreen, with empty
  // tables.
  Run run;
  const pavix::EventProxy proxy;
  // An array is carried out element by element against the same state.
  if (input.is_array()) {
    for (const json& m : input) dispatch_one(m, run, proxy);
  } else {
    dispatch_one(input, run, proxy);
  }
  return 0;
}
