#pragma once
// Carries out one page action on the main thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/event_proxy.hpp"
#include "platform/platform.hpp"
#include "window/registries.hpp"
#include "window/slots.hpp"

namespace pavix {

struct DispatchContext {
  PlatformWindow& window;
  ResultSlot& result;
  EventProxy proxy;
  UdpListeners& udp_listeners;
  TcpStreams& tcp_streams;
};

// Parameter readers: a member of the wrong JSON type counts as absent.
std::optional<bool> param_bool(const nlohmann::json& msg, const char* name);
std::optional<double> param_number(const nlohmann::json& msg, const char* name);
std::string param_text(const nlohmann::json& msg, const char* name, const char* fallback = "");
std::uint16_t param_port(const nlohmann::json& msg, const char* name);
std::int32_t param_stream_id(const nlohmann::json& msg, const char* name);
std::uint64_t param_millis(const nlohmann::json& msg, const char* name);

// Exceptions escaping it are reported by the loop.
void dispatch_action(const std::string& action, const nlohmann::json& msg, DispatchContext& ctx);

}  // namespace pavix
