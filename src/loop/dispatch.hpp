#pragma once
// Carries out one page action on the main thread: the window's own here,
// the network calls (udp-*, tcp-*, http-*) through bridge/actions.hpp.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/action_params.hpp"
#include "bridge/event_proxy.hpp"
#include "platform/platform.hpp"
#include "bridge/resources.hpp"
#include "webview/handover.hpp"

namespace pavix {

struct DispatchContext {
  PlatformWindow& window;
  ResultSlot& result;
  EventProxy proxy;
  PageResources& resources;
  DocumentId document = 0;  // the document that sent the action
};

// Exceptions escaping it are reported by the loop.
void dispatch_action(const std::string& action, const nlohmann::json& msg, DispatchContext& ctx);

}  // namespace pavix
