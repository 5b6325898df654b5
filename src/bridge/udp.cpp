#include "bridge/udp.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/background.hpp"
#include "bridge/base64.hpp"
#include "bridge/operations.hpp"
#include "bridge/socket.hpp"

namespace pavix {
namespace {

constexpr std::size_t kDatagramBufferBytes = 65536;
constexpr std::chrono::milliseconds kListenerPoll{200};
// Asks for the smallest receive buffer; the system rounds it up.
constexpr int kNoReceiveBuffer = 0;

Result<UniqueFd> open_bound_socket(std::uint32_t addr, std::uint16_t port, int type_flags = 0) {
  UniqueFd fd = open_socket(AF_INET, SOCK_DGRAM | type_flags);
  if (!fd) return fail(os_error_text(errno));
  if (!bind_socket(fd.get(), ipv4_address(addr, port))) return fail(os_error_text(errno));
  return fd;
}

Result<void> send_to(int fd, const Bytes& data, const SocketAddress& to) {
  if (send_datagram(fd, data.data(), data.size(), to) < 0) return fail(os_error_text(errno));
  return {};
}

// The socket is IPv4, so only IPv4 addresses of the host are candidates; the
// datagram goes to the first.
Result<void> send_to_host(int fd, const Bytes& data, const std::string& host,
                          std::uint16_t port) {
  auto resolved = resolve_host(host, port, AF_INET, SOCK_DGRAM);
  if (!resolved) return fail(std::move(resolved).error());
  if (resolved->empty()) return fail("no addresses to send data to");
  return send_to(fd, data, resolved->front());
}

// A socket for sending: a fresh one has its whole send buffer free, so a
// datagram never waits for room; non-blocking all the same, as the main
// thread sends too.
Result<UniqueFd> open_send_socket() { return open_bound_socket(INADDR_ANY, 0, SOCK_NONBLOCK); }

// One datagram from a socket of its own: to `host`, or a broadcast when
// there is none. The data is decoded before any socket exists, so bad input
// sends nothing.
Result<void> send_once(const std::optional<std::string>& host, std::uint16_t port,
                       const std::string& data_base64) {
  auto data = base64_decode(data_base64);
  if (!data) return fail(std::move(data).error());
  auto socket = open_send_socket();
  if (!socket) return fail(std::move(socket).error());
  if (!host) {
    if (!set_socket_flag(socket->get(), SOL_SOCKET, SO_BROADCAST, true)) {
      return fail(os_error_text(errno));
    }
    return send_to(socket->get(), *data, ipv4_address(INADDR_BROADCAST, port));
  }
  return send_to_host(socket->get(), *data, *host, port);
}

// A dotted IPv4 address (in network order), which needs no name lookup.
// Whatever inet_pton takes, the resolver reads as the same address.
std::optional<in_addr> ipv4_literal(const std::string& host) {
  in_addr address;
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// A datagram to a known address, sent at once from the socket this thread
// keeps (the main thread: opening and closing one per datagram cost about
// as much as the send). Nothing reads that socket, so it keeps as little of
// what comes back as the system allows.
Result<void> send_at_once(in_addr address, std::uint16_t port, const std::string& data_base64) {
  auto data = base64_decode(data_base64);
  if (!data) return fail(std::move(data).error());
  thread_local UniqueFd kept;
  if (!kept) {
    auto socket = open_send_socket();
    if (!socket) return fail(std::move(socket).error());
    ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVBUF, &kNoReceiveBuffer,
                 sizeof kNoReceiveBuffer);
    kept = std::move(socket).value();
  }
  const SocketAddress to = ipv4_address(ntohl(address.s_addr), port);
  if (send_datagram(kept.get(), data->data(), data->size(), to) >= 0) return {};
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
    return fail(os_error_text(errno));
  }
  // Earlier datagrams still fill the kept socket's send buffer (a slow
  // link): this one goes from a socket of its own, to the same address.
  auto own = open_send_socket();
  if (!own) return fail(std::move(own).error());
  return send_to(own->get(), *data, to);
}

UdpExchangeDone exchange_failed(std::string callback_id, std::string error) {
  return UdpExchangeDone{std::move(callback_id), fail(std::move(error))};
}

void run_listener(const std::string& callback_id, std::uint16_t port, const std::string& listen_id,
                  const std::shared_ptr<ListenerLink>& link, ListenerTable& listeners,
                  const EventProxy& proxy) {
  auto socket = open_bound_socket(INADDR_ANY, port);
  if (!socket) {
    // Out before the page hears of it: a listener that never was holds no entry.
    listeners.erase_if(listen_id, link);
    proxy.post(CallFailed{callback_id, std::move(socket).error()});
    return;
  }
  const int fd = socket->get();
  // Without these the listener still works, only deafer or slower to stop.
  set_socket_flag(fd, SOL_SOCKET, SO_BROADCAST, true);
  set_receive_timeout(fd, kListenerPoll);
  SocketAddress local;
  proxy.post(UdpListenReady{callback_id, listen_id,
                            local_address(fd, local) ? local.port() : std::uint16_t{0}});

  Bytes buffer(kDatagramBufferBytes);
  while (!link->stop()->load() && link->backlog().wait_for_room()) {
    SocketAddress sender;
    const ssize_t received = receive_datagram(fd, buffer.data(), buffer.size(), sender);
    if (received < 0) {
      if (is_timeout_error(errno)) continue;
      return;  // the page is not told; its callback simply stays silent
    }
    link->backlog().sent(static_cast<std::size_t>(received));
    proxy.post(UdpReceived{listen_id, Bytes(buffer.begin(), buffer.begin() + received),
                           sender.ip_text(), sender.port()});
  }
}

}  // namespace

UdpSendDone udp_send(std::string callback_id, const std::string& host, std::uint16_t port,
                     const std::string& data_base64) {
  return UdpSendDone{std::move(callback_id), failure_text(send_once(host, port, data_base64))};
}

UdpSendDone udp_broadcast(std::string callback_id, std::uint16_t port,
                          const std::string& data_base64) {
  return UdpSendDone{std::move(callback_id),
                     failure_text(send_once(std::nullopt, port, data_base64))};
}

UdpExchangeDone udp_exchange(std::string callback_id, const std::string& host, std::uint16_t port,
                             const std::string& data_base64, std::uint64_t timeout_ms) {
  auto request = base64_decode(data_base64);
  if (!request) return exchange_failed(std::move(callback_id), std::move(request).error());
  auto socket = open_bound_socket(INADDR_ANY, 0);
  if (!socket) return exchange_failed(std::move(callback_id), std::move(socket).error());
  const int fd = socket->get();
  // The system reads a zero time-out as "wait forever".
  if (timeout_ms == 0) {
    return exchange_failed(std::move(callback_id), "cannot set a 0 duration timeout");
  }
  const std::chrono::milliseconds timeout(std::min(timeout_ms, kMaxUdpTimeoutMs));
  if (!set_receive_timeout(fd, timeout)) {
    return exchange_failed(std::move(callback_id), os_error_text(errno));
  }
  if (auto sent = send_to_host(fd, *request, host, port); !sent) {
    return exchange_failed(std::move(callback_id), std::move(sent).error());
  }
  // Whoever answers first is taken as the reply; the sender is not checked.
  Bytes buffer(kDatagramBufferBytes);
  SocketAddress sender;
  const ssize_t received = receive_datagram(fd, buffer.data(), buffer.size(), sender);
  if (received < 0) {
    // A receive time-out shows as EAGAIN, whose text ("Resource temporarily
    // unavailable") no page author reads as "no answer came".
    const int error = is_timeout_error(errno) ? ETIMEDOUT : errno;
    return exchange_failed(std::move(callback_id), os_error_text(error));
  }
  buffer.resize(static_cast<std::size_t>(received));
  return UdpExchangeDone{std::move(callback_id), std::move(buffer)};
}

void start_udp_send(std::string callback_id, std::string host, std::uint16_t port,
                    std::string data_base64, EventProxy proxy) {
  // Sent at once when nothing can make it wait: a hand-over to a thread and
  // back would cost more than the send (a good part of a short call).
  if (const auto address = ipv4_literal(host)) {
    proxy.post(UdpSendDone{std::move(callback_id),
                           failure_text(send_at_once(*address, port, data_base64))});
    return;
  }
  run_in_background([callback_id = std::move(callback_id), host = std::move(host), port,
                     data_base64 = std::move(data_base64), proxy = std::move(proxy)]() mutable {
    proxy.post(udp_send(std::move(callback_id), host, port, data_base64));
  });
}

void start_udp_broadcast(std::string callback_id, std::uint16_t port, std::string data_base64,
                         EventProxy proxy) {
  proxy.post(udp_broadcast(std::move(callback_id), port, data_base64));
}

void start_udp_send_receive(std::string callback_id, std::string host, std::uint16_t port,
                            std::string data_base64, std::uint64_t timeout_ms, EventProxy proxy) {
  run_in_background([callback_id = std::move(callback_id), host = std::move(host), port,
                     data_base64 = std::move(data_base64), timeout_ms,
                     proxy = std::move(proxy)]() mutable {
    proxy.post(udp_exchange(std::move(callback_id), host, port, data_base64, timeout_ms));
  });
}

void start_udp_listener(std::string callback_id, std::uint16_t port, std::string listen_id,
                        std::shared_ptr<ListenerLink> link,
                        std::shared_ptr<ListenerTable> listeners, EventProxy proxy) {
  std::thread([callback_id = std::move(callback_id), port, listen_id = std::move(listen_id),
               link = std::move(link), listeners = std::move(listeners),
               proxy = std::move(proxy)] {
    run_listener(callback_id, port, listen_id, link, *listeners, proxy);
    // A listener whose socket failed ends here; its entry goes with it.
    listeners->erase_if(listen_id, link);
  }).detach();
}

}  // namespace pavix
