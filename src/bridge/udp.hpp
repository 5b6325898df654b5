#pragma once
// UDP operations for pages (the start_udp_* functions that run them on their
// own threads are declared in bridge/operations.hpp). All sockets are IPv4.
#include <chrono>
#include <cstdint>
#include <string>

#include "bridge/app_event.hpp"

namespace pavix {

// Longest receive time-out an exchange waits: larger requests are cut to
// this (2^31 - 1 ms, about 24.8 days, the longest wait a page timer knows).
inline constexpr std::uint64_t kMaxUdpTimeoutMs = 2'147'483'647;

// Each performs one operation synchronously and returns its answer.
UdpSendDone udp_send(std::string callback_id, const std::string& host, std::uint16_t port,
                     const std::string& data_base64);
UdpSendDone udp_broadcast(std::string callback_id, std::uint16_t port,
                          const std::string& data_base64);
UdpExchangeDone udp_exchange(std::string callback_id, const std::string& host, std::uint16_t port,
                             const std::string& data_base64, std::uint64_t timeout_ms);

}  // namespace pavix
