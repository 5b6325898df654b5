#pragma once
// UDP operations for pages. All sockets are IPv4.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/app_event.hpp"
#include "bridge/event_proxy.hpp"
#include "bridge/backlog.hpp"
#include "bridge/resources.hpp"
#include "bridge/stop_flag.hpp"

namespace pavix {

// Longest receive time-out an exchange waits: larger requests are cut to
// this (2^31 - 1 ms, about 24.8 days, the longest wait a page timer knows).
inline constexpr std::uint64_t kMaxUdpTimeoutMs = 2'147'483'647;

// What a listener may have handed to the page before the page has taken it;
// past it the listener stops reading and the system drops what arrives, as
// it does for any receiver that falls behind.
inline constexpr std::size_t kListenerBacklogBytes = 1 << 20;

// A running listener, shared by its thread and its entry in
// PageResources::listeners.
class ListenerLink {
 public:
  const StopFlag& stop() const { return stop_; }
  Backlog& backlog() { return backlog_; }
  // Any thread: the listener ends within its poll interval and closes its
  // socket.
  void close() {
    stop_->store(true);
    backlog_.end();
  }

 private:
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  Backlog backlog_{kListenerBacklogBytes};
};

// Each performs one operation synchronously and returns its answer.
UdpSendDone udp_send(std::string callback_id, const std::string& host, std::uint16_t port,
                     const std::string& data_base64);
UdpSendDone udp_broadcast(std::string callback_id, std::uint16_t port,
                          const std::string& data_base64);
UdpExchangeDone udp_exchange(std::string callback_id, const std::string& host, std::uint16_t port,
                             const std::string& data_base64, std::uint64_t timeout_ms);

// The same, answered through `proxy`: on a background worker, except a send
// to an IPv4 address and a broadcast, which never wait and go at once (the
// sends to an IPv4 address from one socket the calling thread keeps, so
// their peers see one source port); the listener on a thread of its own.
void start_udp_send(std::string callback_id, std::string host, std::uint16_t port,
                    std::string data_base64, EventProxy proxy);
void start_udp_broadcast(std::string callback_id, std::uint16_t port, std::string data_base64,
                         EventProxy proxy);
void start_udp_send_receive(std::string callback_id, std::string host, std::uint16_t port,
                            std::string data_base64, std::uint64_t timeout_ms, EventProxy proxy);
// The listener's entry in `listeners` is taken out when its thread ends, a
// bind that fails included.
void start_udp_listener(std::string callback_id, std::uint16_t port, std::string listen_id,
                        std::shared_ptr<ListenerLink> link,
                        std::shared_ptr<ListenerTable> listeners, EventProxy proxy);

}  // namespace pavix
