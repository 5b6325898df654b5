#include "bridge/actions.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <string_view>
#include <unordered_map>

#include "bridge/action_params.hpp"
#include "bridge/operations.hpp"

namespace pavix {

using nlohmann::json;

namespace {

// The call is answered with `error` instead of being started.
void reject(const json& msg, NetworkContext& ctx, std::string error) {
  ctx.proxy.post(CallFailed{param_text(msg, "_cbid"), std::move(error)});
}

// The parameter read, or nothing once the call has been rejected for it.
template <class T>
std::optional<T> or_reject(std::variant<T, std::string> read, const json& msg,
                           NetworkContext& ctx) {
  if (auto* error = std::get_if<std::string>(&read)) {
    reject(msg, ctx, std::move(*error));
    return std::nullopt;
  }
  return std::get<T>(read);
}

std::optional<std::uint16_t> port_or_reject(const json& msg, NetworkContext& ctx) {
  return or_reject(param_port(msg, "port"), msg, ctx);
}

std::optional<std::int32_t> stream_or_reject(const json& msg, NetworkContext& ctx) {
  return or_reject(param_stream_id(msg, "streamId", ctx.tcp_streams.last_id), msg, ctx);
}

void do_udp_listen(const json& msg, NetworkContext& ctx) {
  auto port = port_or_reject(msg, ctx);
  if (!port) return;
  std::string listen_id = "L" + std::to_string(++ctx.udp_listeners.issued);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ctx.udp_listeners.stops[listen_id] = stop;
  start_udp_listener(param_text(msg, "_cbid"), *port, listen_id, stop, ctx.proxy);
}

void do_udp_close_listen(const json& msg, NetworkContext& ctx) {
  const json* id = param_member(msg, "listenId");
  if (!id || !id->is_string()) return;
  auto it = ctx.udp_listeners.stops.find(id->get<std::string>());
  if (it == ctx.udp_listeners.stops.end()) return;
  it->second->store(true);
  ctx.udp_listeners.stops.erase(it);
}

void do_tcp_connect(const json& msg, NetworkContext& ctx) {
  auto port = port_or_reject(msg, ctx);
  if (!port) return;
  auto stream_id = static_cast<std::int32_t>(++ctx.tcp_streams.last_id);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  start_tcp_connect(param_text(msg, "host"), *port,
                    param_bool(msg, "tls").value_or(false), param_text(msg, "_cbid"), stream_id,
                    stop, ctx.proxy);
  ctx.tcp_streams.stops[stream_id] = stop;
}

void do_tcp_close(const json& msg, NetworkContext& ctx) {
  auto issued = param_stream_id(msg, "streamId", ctx.tcp_streams.last_id);
  if (!std::holds_alternative<std::int32_t>(issued)) return;  // nothing to close, no reply
  const std::int32_t id = std::get<std::int32_t>(issued);
  if (auto it = ctx.tcp_streams.stops.find(id); it != ctx.tcp_streams.stops.end()) {
    it->second->store(true);
    ctx.tcp_streams.stops.erase(it);
  }
  close_tcp_stream(id);
}

void do_tcp_upgrade(const json& msg, NetworkContext& ctx) {
  auto issued = stream_or_reject(msg, ctx);
  if (!issued) return;
  const std::int32_t id = *issued;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto it = ctx.tcp_streams.stops.find(id); it != ctx.tcp_streams.stops.end()) {
    it->second->store(true);
    it->second = stop;
  }
  start_tcp_upgrade(id, param_text(msg, "servername"), param_text(msg, "_cbid"), stop, ctx.proxy);
}

using Handler = std::function<void(const json&, NetworkContext&)>;

const std::unordered_map<std::string_view, Handler>& network_table() {
  static const std::unordered_map<std::string_view, Handler> table{
      {"udp-send",
       [](const json& m, NetworkContext& c) {
         if (auto port = port_or_reject(m, c)) {
           start_udp_send(param_text(m, "_cbid"), param_text(m, "host"), *port,
                          param_text(m, "data"), c.proxy);
         }
       }},
      {"udp-broadcast",
       [](const json& m, NetworkContext& c) {
         if (auto port = port_or_reject(m, c)) {
           start_udp_broadcast(param_text(m, "_cbid"), *port, param_text(m, "data"), c.proxy);
         }
       }},
      {"udp-listen", do_udp_listen},
      {"udp-close-listen", do_udp_close_listen},
      {"udp-send-receive",
       [](const json& m, NetworkContext& c) {
         if (auto port = port_or_reject(m, c)) {
           start_udp_send_receive(param_text(m, "_cbid"), param_text(m, "host"), *port,
                                  param_text(m, "data"), param_millis(m, "timeoutMs"), c.proxy);
         }
       }},
      {"tcp-connect", do_tcp_connect},
      {"tcp-write",
       [](const json& m, NetworkContext& c) {
         if (auto id = stream_or_reject(m, c)) {
           start_tcp_write(param_text(m, "_cbid"), *id, param_text(m, "data"), c.proxy);
         }
       }},
      {"tcp-close", do_tcp_close},
      {"tcp-upgrade-tls", do_tcp_upgrade},
      {"http-fetch",
       [](const json& m, NetworkContext& c) {
         start_http_fetch(param_text(m, "_cbid"), param_text(m, "url"),
                          param_text(m, "method", "GET"), param_text(m, "headers", "{}"),
                          param_text(m, "body"), c.proxy);
       }},
      {"http-abort",
       [](const json& m, NetworkContext&) { abort_http_fetch(param_text(m, "callId")); }},
  };
  return table;
}

}  // namespace

bool run_network_action(const std::string& action, const json& msg, NetworkContext& ctx) {
  const auto& table = network_table();
  auto it = table.find(action);
  if (it == table.end()) return false;
  it->second(msg, ctx);
  return true;
}

bool answered_by_message_reply(std::string_view action) {
  return action == "udp-send" || action == "udp-broadcast" || action == "udp-send-receive" ||
         action == "tcp-write" || action == "http-fetch";
}

void stop_network_calls(UdpListeners& udp_listeners, TcpStreams& tcp_streams) {
  for (auto& [id, stop] : udp_listeners.stops) stop->store(true);
  udp_listeners.stops.clear();
  for (auto& [id, stop] : tcp_streams.stops) stop->store(true);
  tcp_streams.stops.clear();
}

}  // namespace pavix
