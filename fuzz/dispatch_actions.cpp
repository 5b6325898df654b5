// Page actions through dispatch_action with a recording window, in sequences
// (the input is one JSON message or an array of them, carried out in order
// with shared registries, as one run would).
//
// The network operations are replaced by the recording definitions below, so
// no socket is ever opened to a host a fuzzer made up. Each action must do
// exactly what an independent reading of its parameters says: the same window
// calls, the same operation with the same port, stream id, time-out and
// texts, registries and stop flags in step, and never an exception.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/operations.hpp"
#include "fuzz_check.hpp"
#include "window/dispatch.hpp"

using nlohmann::json;
using pavix::fuzz::require;

namespace {

// One started operation or one window call, as a comparable record.
struct Call {
  std::string what;
  json args;
  pavix::StopFlag stop;
  bool operator==(const Call& other) const {
    return what == other.what && args == other.args && stop == other.stop;
  }
};

std::vector<Call>& calls() {
  static std::vector<Call> recorded;
  return recorded;
}

void record(std::string what, json args, pavix::StopFlag stop = {}) {
  calls().push_back({std::move(what), std::move(args), std::move(stop)});
}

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
  pavix::WindowGeometry geometry() const override { return {}; }
  std::pair<double, double> max_inner_size() const override { return {1920, 1080}; }

  bool fullscreen = false;
  bool maximized = false;
};

}  // namespace

// The operations dispatch_action starts, recorded instead of run.
namespace pavix {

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
void start_udp_listener(std::string cbid, std::uint16_t port, std::string listen_id, StopFlag stop,
                        EventProxy) {
  require(stop && !*stop, "a listener starts with a fresh stop flag");
  record("udp-listen", {cbid, port, listen_id}, stop);
}
void start_tcp_connect(std::string host, std::uint16_t port, bool tls, std::string cbid,
                       std::int32_t stream_id, StopFlag stop, EventProxy) {
  require(stop && !*stop, "a connection starts with a fresh stop flag");
  record("tcp-connect", {host, port, tls, cbid, stream_id}, stop);
}
void start_tcp_write(std::string cbid, std::int32_t stream_id, std::string data, EventProxy) {
  record("tcp-write", {cbid, stream_id, data});
}
void close_tcp_stream(std::int32_t stream_id) { record("tcp-close", {stream_id}); }
void start_tcp_upgrade(std::int32_t stream_id, std::string servername, std::string cbid,
                       StopFlag stop, EventProxy) {
  require(stop && !*stop, "an upgrade starts with a fresh stop flag");
  record("tcp-upgrade-tls", {stream_id, servername, cbid}, stop);
}
void release_all_streams() {}
void start_http_fetch(std::string cbid, std::string url, std::string method, std::string headers,
                      std::string body, EventProxy) {
  record("http-fetch", {cbid, url, method, headers, body});
}
void abort_http_fetch(const std::string& cbid) { record("http-abort", {cbid}); }

}  // namespace pavix

namespace {

// Independent readings of the parameter kinds.
const json* find(const json& msg, const char* name) {
  auto it = msg.find(name);
  return it == msg.end() ? nullptr : &*it;
}

std::optional<bool> flag(const json& msg, const char* name) {
  const json* v = find(msg, name);
  return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

std::optional<double> number(const json& msg, const char* name) {
  const json* v = find(msg, name);
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

std::string text(const json& msg, const char* name, const char* fallback = "") {
  const json* v = find(msg, name);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// A non-negative integer, or nothing.
std::optional<std::uint64_t> whole(const json* v) {
  if (!v || v->is_number_float()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
  return std::nullopt;
}

// A whole number from 0 to 65535 (an integral float counts), or nothing:
// the call is then rejected and no operation starts.
std::optional<std::uint16_t> port(const json& msg) {
  const json* v = find(msg, "port");
  if (v && v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d <= 65535 && std::floor(d) == d) return static_cast<std::uint16_t>(d);
    return std::nullopt;
  }
  auto w = whole(v);
  if (!w || *w > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*w);
}

// One of the ids issued so far (1 .. last), or nothing.
std::optional<std::int32_t> stream_id(const json& msg, std::uint32_t last) {
  const json* v = find(msg, "streamId");
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (v->is_number_float() && std::floor(d) != d) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 1) {
    return std::nullopt;
  }
  if (!(d >= 1 && d <= last)) return std::nullopt;
  return static_cast<std::int32_t>(d);
}

struct Run {
  RecordingWindow window;
  pavix::ResultSlot result;
  pavix::UdpListeners listeners;
  pavix::TcpStreams streams;
};

// What the action must have done, given the state before it.
std::vector<Call> expected_calls(const std::string& action, const json& m, Run& run) {
  const bool fullscreen = run.window.fullscreen;
  const bool maximized = run.window.maximized;
  std::vector<Call> out;
  auto add = [&out](std::string what, json args, pavix::StopFlag stop = {}) {
    out.push_back({std::move(what), std::move(args), std::move(stop)});
  };
  if (action == "toggleFullscreen") {
    add("fullscreen", !fullscreen);
  } else if (action == "setFullscreen" || action == "setAlwaysOnTop") {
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
      if (maximized) add("maximized", false);
      add(size ? "size" : "position", {*a, *b});
    }
  } else if (action == "escape") {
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
      add(action, {text(m, "_cbid"), text(m, "host"), *p, text(m, "data"),
                   whole(find(m, "timeoutMs")).value_or(5000)});
    }
  } else if (action == "udp-listen") {
    // The stop flag is checked against the registry after the call.
    if (auto p = port(m)) {
      add(action, {text(m, "_cbid"), *p, "L" + std::to_string(run.listeners.issued + 1)});
    }
  } else if (action == "tcp-connect") {
    if (auto p = port(m)) {
      add(action, {text(m, "host"), *p, flag(m, "tls").value_or(false), text(m, "_cbid"),
                   static_cast<std::int32_t>(run.streams.last_id + 1)});
    }
  } else if (action == "tcp-write") {
    if (auto id = stream_id(m, run.streams.last_id)) {
      add(action, {text(m, "_cbid"), *id, text(m, "data")});
    }
  } else if (action == "tcp-close") {
    if (auto id = stream_id(m, run.streams.last_id)) add(action, {*id});
  } else if (action == "tcp-upgrade-tls") {
    if (auto id = stream_id(m, run.streams.last_id)) {
      add(action, {*id, text(m, "servername"), text(m, "_cbid")});
    }
  } else if (action == "http-fetch") {
    add(action, {text(m, "_cbid"), text(m, "url"), text(m, "method", "GET"),
                 text(m, "headers", "{}"), text(m, "body")});
  } else if (action == "http-abort") {
    add(action, {text(m, "callId")});
  }
  return out;
}

void dispatch_one(const json& m, Run& run, const pavix::EventProxy& proxy) {
  if (!m.is_object()) return;
  const json* name = find(m, "_action");
  if (!name || !name->is_string()) return;  // the loop passes on only text names
  const std::string action = name->get<std::string>();

  std::vector<Call> expected = expected_calls(action, m, run);
  const bool could_close = !run.window.fullscreen && flag(m, "canClose").value_or(true);
  const bool had_result = run.result.value.has_value();
  const auto listeners_before = run.listeners;
  const auto streams_before = run.streams;

  calls().clear();
  pavix::DispatchContext ctx{run.window, run.result, proxy, run.listeners, run.streams};
  try {
    pavix::dispatch_action(action, m, ctx);
  } catch (const std::exception& e) {
    pavix::fuzz::broken("dispatch_action never throws on a page's message", e.what());
  }

  // Stop flags come from the registries; fill them in where they belong.
  if (action == "udp-listen" && expected.size() == 1) {
    const std::string id = expected[0].args[2];
    require(run.listeners.issued == listeners_before.issued + 1 &&
                run.listeners.stops.size() == listeners_before.stops.size() + 1 &&
                run.listeners.stops.count(id) == 1,
            "a listener is registered under the next listen id", id);
    expected[0].stop = run.listeners.stops[id];
  } else if (action == "tcp-connect" && expected.size() == 1) {
    const std::int32_t id = expected[0].args[4];
    require(run.streams.last_id == streams_before.last_id + 1 && run.streams.stops.count(id) == 1,
            "a stream is registered under the next stream id");
    expected[0].stop = run.streams.stops[id];
  } else if (action == "tcp-upgrade-tls" && expected.size() == 1) {
    const std::int32_t id = expected[0].args[0];
    auto before = streams_before.stops.find(id);
    if (before != streams_before.stops.end()) {
      require(*before->second, "an upgrade stops the plain reader");
      expected[0].stop = run.streams.stops.at(id);
      require(expected[0].stop != before->second, "an upgrade registers a new stop flag");
    } else {
      require(run.streams.stops.count(id) == 0, "an upgrade registers no unknown stream");
      require(calls().size() == 1, "an upgrade of an unknown stream is still started");
      expected[0].stop = calls()[0].stop;
    }
  } else if (action == "tcp-close" && expected.size() == 1) {
    const std::int32_t id = expected[0].args[0];
    auto before = streams_before.stops.find(id);
    require(run.streams.stops.count(id) == 0, "a closed stream leaves the registry");
    require(before == streams_before.stops.end() || *before->second, "closing stops the reader");
  } else if (action == "udp-close-listen") {
    const json* id = find(m, "listenId");
    if (id && id->is_string()) {
      auto before = listeners_before.stops.find(id->get<std::string>());
      require(run.listeners.stops.count(id->get<std::string>()) == 0,
              "a closed listener leaves the registry");
      require(before == listeners_before.stops.end() || *before->second,
              "closing a listener stops it");
    }
  }
  require(calls() == expected, "an action does exactly what its parameters say", m.dump());

  const bool started = !expected.empty();
  if (action != "udp-listen" || !started) require(run.listeners.issued == listeners_before.issued, "listen ids are issued only by a started udp-listen");
  if (action != "tcp-connect" || !started) require(run.streams.last_id == streams_before.last_id, "stream ids are issued only by a started tcp-connect");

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
  const json input = json::parse(pavix::fuzz::as_text(data, size), nullptr, false);
  if (input.is_discarded()) return 0;
  Run run;
  const pavix::EventProxy proxy;
  if (input.is_array()) {
    for (const json& m : input) dispatch_one(m, run, proxy);
  } else {
    dispatch_one(input, run, proxy);
  }
  return 0;
}
