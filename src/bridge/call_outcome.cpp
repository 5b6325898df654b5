/*
 * Maps each AppEvent to the CallOutcome of the call it ends. Each event type that ends a call has
 * its own outcome_of overload, and a template catches every other type and returns nullopt.
 * call_outcome visits the variant and sets `ordered` from kAnswerInOrder. The outcome's pointers
 * point into the event, so the event must outlive it.
 */
#include "bridge/call_outcome.hpp"

namespace pavix {
namespace {

CallOutcome done_or_failed(const std::string& call_id, const std::optional<std::string>& error) {
  // With an error, the value stays monostate; without one, a send, write or upgrade resolves with
  // nothing.
  return {&call_id, error ? &*error : nullptr, {}};
}

std::optional<CallOutcome> outcome_of(const CallFailed& e) {
  return CallOutcome{&e.callback_id, &e.error, {}};
}
std::optional<CallOutcome> outcome_of(const UdpSendDone& e) {
  return done_or_failed(e.callback_id, e.error);
}
std::optional<CallOutcome> outcome_of(const TcpWriteDone& e) {
  return done_or_failed(e.callback_id, e.error);
}
std::optional<CallOutcome> outcome_of(const TcpUpgradeDone& e) {
  return done_or_failed(e.callback_id, e.error);
}
std::optional<CallOutcome> outcome_of(const UdpListenReady& e) {
  return CallOutcome{&e.callback_id, nullptr, ListenInfo{&e.listen_id, e.port}};
}
std::optional<CallOutcome> outcome_of(const UdpExchangeDone& e) {
  if (!e.reply) return CallOutcome{&e.callback_id, &e.reply.error(), {}};
  return CallOutcome{&e.callback_id, nullptr, &*e.reply};
}
std::optional<CallOutcome> outcome_of(const TcpConnectDone& e) {
  if (e.error) return CallOutcome{&e.callback_id, &*e.error, {}};
  if (e.stream_id) return CallOutcome{&e.callback_id, nullptr, *e.stream_id};
  return std::nullopt;
}
// An error status rejects with its text and, beside it, the response in the
// form a success resolves with; a fetch that got no response, with the text.
std::optional<CallOutcome> outcome_of(const HttpFetchDone& e) {
  // Status 0 with an error means no response came, so the rejection carries only the text. A 404
  // with an error rejects with the response beside the text.
  if (e.error && e.status == 0) return CallOutcome{&e.callback_id, &*e.error, {}};
  return CallOutcome{&e.callback_id, e.error ? &*e.error : nullptr, &e};
}
std::optional<CallOutcome> outcome_of(const HttpBodyPart& e) {
  if (e.error) return CallOutcome{&e.callback_id, &*e.error, {}};
  return CallOutcome{&e.callback_id, nullptr, BodyPart{&e.data}};
}
// Overload resolution prefers the non-template overloads, so only events without one, such as
// stream and service events, reach this.
template <class Event>
std::optional<CallOutcome> outcome_of(const Event&) {
  return std::nullopt;
}

}  // namespace

std::optional<CallOutcome> call_outcome(const AppEvent& event) {
  return std::visit(
      [](const auto& e) {
        auto outcome = outcome_of(e);
        // decay_t strips the const reference, so TcpConnectDone, for example, matches
        // kAnswerInOrder.
        if (outcome) outcome->ordered = kAnswerInOrder<std::decay_t<decltype(e)>>;
        return outcome;
      },
      event);
}

}  // namespace pavix
