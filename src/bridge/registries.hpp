#pragma once
// Main-thread registries of running UDP listeners and open TCP streams.
#include <cstdint>
#include <map>
#include <string>

#include "bridge/stop_flag.hpp"

namespace pavix {

struct UdpListeners {
  std::map<std::string, StopFlag> stops;
  std::uint32_t issued = 0;
};

struct TcpStreams {
  std::map<std::int32_t, StopFlag> stops;
  std::uint32_t last_id = 0;
};

}  // namespace pavix
