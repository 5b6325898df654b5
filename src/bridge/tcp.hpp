#pragma once
// TCP streams for pages, plain or TLS. Each stream's state lives in its
// StreamLink (bridge/stream.hpp), registered in PageResources::streams by the
// main thread before any of these start.
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/event_proxy.hpp"

namespace pavix {

class StreamLink;

// Plain, or TLS from the start when tls is true.
void start_tcp_connect(std::string host, std::uint16_t port, bool tls, std::string callback_id,
                       std::int32_t stream_id, std::shared_ptr<StreamLink> link,
                       EventProxy proxy);
void start_tcp_write(std::string callback_id, std::int32_t stream_id,
                     std::shared_ptr<StreamLink> link, std::string data, EventProxy proxy);
// STARTTLS on an open plain stream: the reader is stopped, and the handshake
// starts as soon as it has.
void start_tcp_upgrade(std::int32_t stream_id, std::shared_ptr<StreamLink> link,
                       std::string servername, std::string callback_id, EventProxy proxy);

}  // namespace pavix
