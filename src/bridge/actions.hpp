#pragma once
// The one entry for a page's network calls (udp-*, tcp-*, http-*), on the
// main thread: reads the parameters, keeps the registries of running
// listeners and streams, and starts the operation (bridge/operations.hpp),
// whose answer comes back through the proxy as an AppEvent.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/event_proxy.hpp"
#include "bridge/resources.hpp"

namespace pavix {

struct NetworkContext {
  EventProxy proxy;
  PageResources& resources;
  // The document that sent the call: it owns what the call opens, and only
  // it may name that afterwards.
  DocumentId document = 0;
};

// False when `action` names no network call. Exceptions escaping it are
// reported by the loop.
bool run_network_action(const std::string& action, const nlohmann::json& msg, NetworkContext& ctx);

// The answer to a call made under an id that a call of the run still holds
// (waiting for its answer, or a fetch still transferring): it would take the
// other call's answer, or its place in the table its document's end walks.
inline constexpr std::string_view kCallIdInUse = "call id in use";

// Whether the answer to `action` goes back through the reply of the message
// that asked for it (reply_scripts.hpp, call_answer): so for a call whose
// answer need not stay in order with stream events (kAnswerInOrder).
bool answered_by_message_reply(std::string_view action);

}  // namespace pavix
