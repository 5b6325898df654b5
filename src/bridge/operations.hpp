#pragma once
// Background network operations started by dispatch_action on the main thread.
// Each start_* function copies what it needs, hands the work to the shared
// pool of background workers (bridge/background.hpp) or, for listeners and
// stream readers, to a thread of their own, and returns at once; the outcome
// reaches the page through the proxy. A failure to start a thread throws
// std::system_error (the loop reports it).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/event_proxy.hpp"

namespace pavix {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// UDP
void start_udp_send(std::string callback_id, std::string host, std::uint16_t port,
                    std::string data_base64, EventProxy proxy);
void start_udp_broadcast(std::string callback_id, std::uint16_t port, std::string data_base64,
                         EventProxy proxy);
void start_udp_send_receive(std::string callback_id, std::string host, std::uint16_t port,
                            std::string data_base64, std::uint64_t timeout_ms, EventProxy proxy);
void start_udp_listener(std::string callback_id, std::uint16_t port, std::string listen_id,
                        StopFlag stop, EventProxy proxy);

// TCP streams (plain, or TLS from the start when tls is true)
void start_tcp_connect(std::string host, std::uint16_t port, bool tls, std::string callback_id,
                       std::int32_t stream_id, StopFlag stop, EventProxy proxy);
void start_tcp_write(std::string callback_id, std::int32_t stream_id, std::string data,
                     EventProxy proxy);
// Main thread: drops the stream's writing end and closes its base socket.
// Never blocks on a write in progress on that stream.
void close_tcp_stream(std::int32_t stream_id);
// STARTTLS on an open plain stream.
void start_tcp_upgrade(std::int32_t stream_id, std::string servername, std::string callback_id,
                       StopFlag stop, EventProxy proxy);
// Teardown: releases every writing end, then closes every base socket.
void release_all_streams();

// HTTP
void start_http_fetch(std::string callback_id, std::string url, std::string method,
                      std::string headers_json, std::string body_base64, EventProxy proxy);

}  // namespace pavix
