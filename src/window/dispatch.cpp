/*
 * Routes one page action, already parsed as JSON, to its handler. dispatch_action looks the action
 * name up in a table built once on first use, and an unknown name only logs a debug line. Handlers
 * read their arguments through the param_ readers, which turn a missing member or one of the wrong
 * JSON type into a default instead of an error. Window actions act on ctx.window at once, while
 * network actions start work that answers through ctx.proxy under the page's _cbid. The UDP
 * listener and TCP stream registries keep each worker's stop flag, so a later close or upgrade can
 * stop it.
 */
#include "window/dispatch.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/diagnostics.hpp"

namespace pavix {

using nlohmann::json;

namespace {

// Null when msg is not an object or lacks the member, so every reader can be given any JSON value;
// the pointer is valid only while msg lives.
const json* member(const json& msg, const char* name) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(name);
  return it == msg.end() ? nullptr : &*it;
}

// Integer value of a JSON number that is an integer, as unsigned bits.
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed value counts only when zero or more, so the unsigned get never sees a negative.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

void leave_maximized(PlatformWindow& window) {
  if (window.is_maximized()) window.set_maximized(false);
}

// Escape first only leaves fullscreen, so one press never both leaves it and closes. Otherwise it
// closes as a dismissed Cancel unless the page sent canClose false; store_if_empty keeps any
// result already stored.
void do_escape(const json& msg, DispatchContext& ctx) {
  if (ctx.window.is_fullscreen()) {
    ctx.window.set_fullscreen(false);
    return;
  }
  if (!param_bool(msg, "canClose").value_or(true)) return;
  MessageBoxResult result;
  result.button = "Cancel";
  result.dismissed = true;
  ctx.result.store_if_empty(std::move(result));
}

void do_udp_listen(const json& msg, DispatchContext& ctx) {
  // Ids run "L1", "L2" and so on from a counter that only grows, so a closed id is not issued
  // again; the flag is registered before the listener starts.
  std::string listen_id = "L" + std::to_string(++ctx.udp_listeners.issued);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ctx.udp_listeners.stops[listen_id] = stop;
  start_udp_listener(param_text(msg, "_cbid"), param_port(msg, "port"), listen_id, stop, ctx.proxy);
}

void do_udp_close_listen(const json& msg, DispatchContext& ctx) {
  const json* id = member(msg, "listenId");
  // A non-string id, or one already closed, is ignored.
  if (!id || !id->is_string()) return;
  auto it = ctx.udp_listeners.stops.find(id->get<std::string>());
  if (it == ctx.udp_listeners.stops.end()) return;
  it->second->store(true);
  ctx.udp_listeners.stops.erase(it);
}

void do_tcp_connect(const json& msg, DispatchContext& ctx) {
  // Unlike a UDP listener, the stream's flag is recorded only after start_tcp_connect returns.
  auto stream_id = static_cast<std::int32_t>(++ctx.tcp_streams.last_id);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  start_tcp_connect(param_text(msg, "host"), param_port(msg, "port"),
                    param_bool(msg, "tls").value_or(false), param_text(msg, "_cbid"), stream_id,
                    stop, ctx.proxy);
  ctx.tcp_streams.stops[stream_id] = stop;
}

void do_tcp_close(const json& msg, DispatchContext& ctx) {
  std::int32_t id = param_stream_id(msg, "streamId");
  if (auto it = ctx.tcp_streams.stops.find(id); it != ctx.tcp_streams.stops.end()) {
    it->second->store(true);
    ctx.tcp_streams.stops.erase(it);
  }
  // Runs for any id, including 0 from a missing or malformed streamId, whether or not a flag was
  // registered.
  close_tcp_stream(id);
}

void do_tcp_upgrade(const json& msg, DispatchContext& ctx) {
  std::int32_t id = param_stream_id(msg, "streamId");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The old worker's flag is raised and a fresh one takes its slot, so a later tcp-close reaches
  // the TLS worker; an unknown id gets no slot.
  if (auto it = ctx.tcp_streams.stops.find(id); it != ctx.tcp_streams.stops.end()) {
    it->second->store(true);
    it->second = stop;
  }
  start_tcp_upgrade(id, param_text(msg, "servername"), param_text(msg, "_cbid"), stop, ctx.proxy);
}

using Handler = std::function<void(const json&, DispatchContext&)>;

const std::unordered_map<std::string_view, Handler>& action_table() {
  // A function-local static, built on the first dispatch; keys view string literals, so they stay
  // valid.
  static const std::unordered_map<std::string_view, Handler> table{
      {"toggleFullscreen",
       [](const json&, DispatchContext& c) { c.window.set_fullscreen(!c.window.is_fullscreen()); }},
      {"setFullscreen",
       [](const json& m, DispatchContext& c) {
         // An absent or non-boolean enabled leaves the window as it is.
         if (auto on = param_bool(m, "enabled")) c.window.set_fullscreen(*on);
       }},
      {"minimize", [](const json&, DispatchContext& c) { c.window.minimize(); }},
      {"maximize",
       [](const json&, DispatchContext& c) { c.window.set_maximized(!c.window.is_maximized()); }},
      {"setSize",
       [](const json& m, DispatchContext& c) {
         auto w = param_number(m, "width");
         auto h = param_number(m, "height");
         // Both numbers are needed; the window leaves maximized first so the new size or position
         // applies to a normal window.
         if (!w || !h) return;
         leave_maximized(c.window);
         c.window.set_inner_size(*w, *h);
       }},
      {"setPosition",
       [](const json& m, DispatchContext& c) {
         auto x = param_number(m, "x");
         auto y = param_number(m, "y");
         if (!x || !y) return;
         leave_maximized(c.window);
         c.window.set_outer_position(*x, *y);
       }},
      {"setAlwaysOnTop",
       [](const json& m, DispatchContext& c) {
         if (auto on = param_bool(m, "enabled")) c.window.set_always_on_top(*on);
       }},
      {"escape", do_escape},
      {"setTitle",
       [](const json& m, DispatchContext& c) {
         const json* t = member(m, "title");
         // A non-string title is ignored; an empty string is set.
         if (t && t->is_string()) c.window.set_title(t->get<std::string>());
       }},
      {"test",
       [](const json&, DispatchContext&) {
         write_error_line("DEBUG: Test IPC message received successfully!");
       }},
      {"udp-send",
       [](const json& m, DispatchContext& c) {
         // Missing host or data become empty text and a missing port becomes 0.
         start_udp_send(param_text(m, "_cbid"), param_text(m, "host"), param_port(m, "port"),
                        param_text(m, "data"), c.proxy);
       }},
      {"udp-broadcast",
       [](const json& m, DispatchContext& c) {
         start_udp_broadcast(param_text(m, "_cbid"), param_port(m, "port"), param_text(m, "data"),
                             c.proxy);
       }},
      {"udp-listen", do_udp_listen},
      {"udp-close-listen", do_udp_close_listen},
      {"udp-send-receive",
       [](const json& m, DispatchContext& c) {
         // timeoutMs falls back to 5000 when missing, negative or not an integer.
         start_udp_send_receive(param_text(m, "_cbid"), param_text(m, "host"),
                                param_port(m, "port"), param_text(m, "data"),
                                param_millis(m, "timeoutMs"), c.proxy);
       }},
      {"tcp-connect", do_tcp_connect},
      {"tcp-write",
       [](const json& m, DispatchContext& c) {
         start_tcp_write(param_text(m, "_cbid"), param_stream_id(m, "streamId"),
                         param_text(m, "data"), c.proxy);
       }},
      {"tcp-close", do_tcp_close},
      {"tcp-upgrade-tls", do_tcp_upgrade},
      {"http-fetch",
       [](const json& m, DispatchContext& c) {
         // Headers travel as text, "{}" when absent, and the method defaults to GET.
         start_http_fetch(param_text(m, "_cbid"), param_text(m, "url"),
                          param_text(m, "method", "GET"), param_text(m, "headers", "{}"),
                          param_text(m, "body"), c.proxy);
       }},
  };
  return table;
}

}  // namespace

std::optional<bool> param_bool(const json& msg, const char* name) {
  const json* v = member(msg, name);
  // The string "true" is not a boolean and gives nothing.
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<double> param_number(const json& msg, const char* name) {
  const json* v = member(msg, name);
  // Integers count too, e.g. 800 becomes 800.0.
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::string param_text(const json& msg, const char* name, const char* fallback) {
  const json* v = member(msg, name);
  // A number in place of text, e.g. 5, gives the fallback.
  if (v && v->is_string()) return v->get<std::string>();
  return fallback;
}

std::uint16_t param_port(const json& msg, const char* name) {
  // Missing or invalid gives 0, and larger values keep their low 16 bits, e.g. 70000 becomes 4464.
  return static_cast<std::uint16_t>(non_negative_integer(member(msg, name)).value_or(0));
}

std::int32_t param_stream_id(const json& msg, const char* name) {
  const json* v = member(msg, name);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // Keeps the low 32 bits as signed, e.g. 4294967295 becomes -1 and 4294967297 becomes 1.
    if (u >= (std::uint64_t{1} << 63)) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  }
  return 0;
}

std::uint64_t param_millis(const json& msg, const char* name) {
  // Default 5000 ms, also used for a negative or fractional timeout.
  return non_negative_integer(member(msg, name)).value_or(5000);
}

void dispatch_action(const std::string& action, const json& msg, DispatchContext& ctx) {
  const auto& table = action_table();
  auto it = table.find(action);
  if (it == table.end()) {
    write_error_line("DEBUG: Unknown action: " + action);
    return;
  }
  // Exceptions thrown by the handler leave this function.
  it->second(msg, ctx);
}

}  // namespace pavix
