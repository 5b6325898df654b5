#pragma once
// Loopback TCP peers for network tests: a listener on 127.0.0.1 with a port
// the system picks, and reads with deadlines.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/operations.hpp"
#include "bridge/socket.hpp"
#include "bridge/app_event.hpp"

namespace pavix::testing {

using namespace std::chrono_literals;

// Stream ids live in process-wide maps; every test takes fresh ones so no
// test sees another's leftovers.
inline std::int32_t next_stream_id() {
  static std::atomic<std::int32_t> last{100000};
  return ++last;
}

inline StopFlag make_stop() { return std::make_shared<std::atomic<bool>>(false); }

// Polls `done` until it holds or `timeout` passes: for states no event
// announces (a descriptor released, a thread gone).
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The concatenated text of one stream's TcpData events.
inline std::string stream_text(const std::vector<AppEvent>& events, std::int32_t stream_id) {
  std::string out;
  for (const auto& e : events) {
    const auto* d = std::get_if<TcpData>(&e);
    if (d && d->stream_id == stream_id) out += d->data;
  }
  return out;
}

inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

struct LoopbackListener {
  UniqueFd fd;
  std::uint16_t port = 0;

  LoopbackListener() {
    fd = open_socket(AF_INET, SOCK_STREAM);
    if (!fd || !bind_socket(fd.get(), ipv4_address(INADDR_LOOPBACK, 0)) ||
        ::listen(fd.get(), 8) != 0) {
      fd.reset();
      return;
    }
    SocketAddress bound;
    if (local_address(fd.get(), bound)) port = bound.port();
  }

  // The next connection, or an invalid fd when none came in time.
  UniqueFd accept(std::chrono::milliseconds timeout = 10s) const {
    if (!wait_readable(fd.get(), timeout)) return UniqueFd();
    return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

// Reads until `size` bytes arrived, the peer closed, or the time ran out.
inline std::string read_bytes(int fd, std::size_t size, std::chrono::milliseconds timeout = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (out.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_readable(fd, left)) break;
    ssize_t n = receive_some(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the connection ends in time (end of stream or reset).
inline bool sees_end_of_stream(int fd, std::chrono::milliseconds timeout = 10s) {
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_readable(fd, left)) return false;
    ssize_t n = receive_some(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

}  // namespace pavix::testing
