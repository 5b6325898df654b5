#pragma once
// TCP streams for pages, plain or TLS, and their registries STREAM_WRITERS
// and STREAM_SOCKETS (kept inside tcp.cpp).
#include <cstdint>
#include <string>

#include "bridge/event_proxy.hpp"
#include "bridge/stop_flag.hpp"

namespace pavix {

// Plain, or TLS from the start when tls is true.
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

}  // namespace pavix
