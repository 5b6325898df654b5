#pragma once
// A thin layer over POSIX sockets, shared by the UDP operations and the TCP
// streams. Functions that can fail report it the POSIX way (an invalid
// UniqueFd, false or -1, with errno set); os_error_text turns errno into the
// text pages receive. Every descriptor is created close-on-exec and every call
// that can be interrupted by a signal is retried.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/posix_io.hpp"

namespace pavix {

// True for the errors a receive time-out (SO_RCVTIMEO) or a non-blocking
// socket produces when no data arrived in time.
bool is_timeout_error(int errnum) noexcept;

// An IPv4 or IPv6 socket address of either kind.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const noexcept { return storage.ss_family; }
  // Dotted decimal (IPv4) or the usual IPv6 text; empty for other families.
  std::string ip_text() const;
  std::uint16_t port() const noexcept;
};

// addr (host byte order, e.g. INADDR_ANY or INADDR_BROADCAST) and port.
SocketAddress ipv4_address(std::uint32_t addr, std::uint16_t port);

// Resolves host and port for sockets of the given type: the addresses in the
// resolver's order. Numeric addresses are taken as they are; anything else
// goes through the system's resolver.
// family is AF_INET, AF_INET6 or AF_UNSPEC. Resolver failures read as the
// resolver's own description and its code, e.g.
// "Name or service not known (os error -2)"; EAI_SYSTEM reads as errno does.
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port, int family, int socktype);

// socket(2) with SOCK_CLOEXEC added. Refuses (EMFILE) a socket that would
// leave fewer than kReservedDescriptors of the process's descriptors free:
// the web view needs descriptors of its own to carry a page's messages, and a
// page that opens sockets without end must not starve it.
UniqueFd open_socket(int family, int type, int protocol = 0);
inline constexpr int kReservedDescriptors = 256;
// False, with errno EMFILE, when `fd` lies within the reserve.
bool outside_reserve(int fd);

// A descriptor that wake() makes readable, to end a wait_readable() from
// another thread; drain_wake() makes it quiet again.
UniqueFd open_wake_fd();
void wake(int wake_fd);
void drain_wake(int wake_fd);

enum class Readiness { readable, woken, failed };
// Waits, without a time limit, until `fd` has something to read or
// `wake_fd` was woken; failed with errno set.
Readiness wait_readable(int fd, int wake_fd);

// A second descriptor of the same open socket (close-on-exec). Each can be
// closed on its own; the connection ends when the last one is closed.
UniqueFd duplicate_fd(int fd);

// Connects fd to addr. A connect interrupted by a signal goes on in the
// background, so that case waits for its outcome instead of retrying.
bool connect_socket(int fd, const SocketAddress& addr);

bool bind_socket(int fd, const SocketAddress& addr);

// The socket's own address; false when the system cannot tell it.
bool local_address(int fd, SocketAddress& out);

// Sets SO_RCVTIMEO. A zero duration means "no time-out" to the system, so
// callers that must refuse it check before calling.
bool set_receive_timeout(int fd, std::chrono::milliseconds timeout);

bool set_socket_flag(int fd, int level, int option, bool on);

// Sends every byte, repeating partial sends. MSG_NOSIGNAL keeps a vanished
// peer from raising SIGPIPE; it shows up as EPIPE instead.
bool send_all(int fd, const void* data, std::size_t size);

// One datagram to addr; the byte count or -1.
ssize_t send_datagram(int fd, const void* data, std::size_t size, const SocketAddress& addr);

// One receive of at most size bytes; the byte count (0 at end of stream) or -1.
ssize_t receive_some(int fd, void* buffer, std::size_t size, int flags = 0);

// One datagram and its sender; the byte count or -1.
ssize_t receive_datagram(int fd, void* buffer, std::size_t size, SocketAddress& sender);

}  // namespace pavix
