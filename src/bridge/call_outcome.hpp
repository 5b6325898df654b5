#pragma once
// What an event says of the call it ends: the one mapping from events to
// answers. The page receives an answer in one of two forms, both written
// from this record (bridge/reply_scripts.hpp): as text through the call's own
// message reply, or as a reply script.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "bridge/app_event.hpp"

namespace pavix {

// Whether the answer an event carries must reach the page in order with the
// stream and listener events: a connect's before its stream's data, a
// listen's before its datagrams, a TLS upgrade's before the first secure
// bytes. Those answers go as scripts with the events; every other answer
// goes through the message reply of its call, when the loop kept it (a call
// answered by such an event keeps it, bridge/actions.cpp).
template <class Event>
inline constexpr bool kAnswerInOrder = std::is_same_v<Event, TcpConnectDone> ||
                                       std::is_same_v<Event, UdpListenReady> ||
                                       std::is_same_v<Event, TcpUpgradeDone>;

// The listener a listen call opened.
struct ListenInfo {
  const std::string* listen_id = nullptr;
  std::uint16_t port = 0;
};

// A part of a held fetch body (tagged text or Base64, or its end), which the
// page joins.
struct BodyPart {
  const std::string* text = nullptr;
};

// What a call resolves with, or (a fetch that ended in an error status)
// what its rejection carries beside the error: nothing (null), bytes (as
// Base64), a fetch's response, a part of a held body, a listener, a
// stream id. Pointers are into the event.
using CallValue = std::variant<std::monostate, const Bytes*, const HttpFetchDone*, BodyPart,
                               ListenInfo, std::int32_t>;

struct CallOutcome {
  const std::string* call_id = nullptr;  // into the event
  const std::string* error = nullptr;    // set when the call failed
  CallValue value;
  bool ordered = false;  // see kAnswerInOrder

  bool ok() const { return error == nullptr; }
};

// The outcome of the call `event` ends, or nullopt for the events that end
// no call (stream and listener events, service lines) and for a connect
// with neither stream id nor error, which carries none.
std::optional<CallOutcome> call_outcome(const AppEvent& event);

}  // namespace pavix
