/*
 * Thin POSIX wrappers for the bridge's sockets: name resolution, opening descriptors with
 * close-on-exec while keeping a reserve of spare numbers, connecting, binding, and sending and
 * receiving with EINTR retried. An eventfd lets another thread wake a reader blocked in
 * wait_readable, which polls its socket together with that descriptor; drain_wake resets the
 * counter so a later wait can block again. Most failures come back as false, a negative count or
 * an empty UniqueFd with errno set; resolve_host returns the error text instead.
 */
#include "bridge/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pavix {

namespace {

// Repeats a call that a signal interrupted; success or any other failure returns at once, with
// errno as the call left it. It serves int and ssize_t results alike.
template <class F>
auto retry_on_eintr(F call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// After an interrupted connect the handshake carries on; wait until the
// socket is writable and read the outcome from SO_ERROR.
bool finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (retry_on_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return false;
  // SO_ERROR holds the handshake's own failure, such as ECONNREFUSED; putting it in errno lets the
  // caller report it like a direct connect failure.
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

// A recv that runs past SO_RCVTIMEO fails with EAGAIN or EWOULDBLOCK, which may be the same value.
bool is_timeout_error(int errnum) noexcept {
  return errnum == EAGAIN || errnum == EWOULDBLOCK;
}

std::string SocketAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  // Any family but IPv4 and IPv6 leaves raw null and gives an empty string.
  if (family() == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
  if (family() == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  if (!raw || !::inet_ntop(family(), raw, text, sizeof text)) return {};
  return text;
}

std::uint16_t SocketAddress::port() const noexcept {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

SocketAddress ipv4_address(std::uint32_t addr, std::uint16_t port) {
  SocketAddress out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(addr);
  out.length = sizeof(sockaddr_in);
  return out;
}

Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port,
                                                int family, int socktype) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // EAI_SYSTEM puts the cause in errno; every other code has its own text from gai_strerror.
  if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
  if (rc != 0) return fail(std::string(::gai_strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  std::vector<SocketAddress> out;
  for (addrinfo* it = list; it; it = it->ai_next) {
    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress addr;
    std::memcpy(&addr.storage, it->ai_addr, it->ai_addrlen);
    addr.length = it->ai_addrlen;
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}

bool outside_reserve(int fd) {
  rlimit limit{};
  // With the limit unreadable or unlimited there is nothing to hold back.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // Descriptors are handed out lowest first, so a number this high means
  // all those below it are taken.
  if (static_cast<rlim_t>(fd) + kReservedDescriptors < limit.rlim_cur) return true;
  errno = EMFILE;
  return false;
}

UniqueFd open_socket(int family, int type, int protocol) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
  // A socket numbered into the reserve is not handed out; outside_reserve has set errno to EMFILE,
  // as if the limit were reached.
  if (fd && !outside_reserve(fd.get())) return UniqueFd();
  return fd;
}

// Non-blocking, so drain_wake returns at once when no wake is pending; one read clears every wake
// written before it.
UniqueFd open_wake_fd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void wake(int wake_fd) {
  const std::uint64_t one = 1;
  // A full counter is already readable: nothing is lost when this fails.
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void drain_wake(int wake_fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
}

Readiness wait_readable(int fd, int wake_fd) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  if (retry_on_eintr([&] { return ::poll(waits, 2, -1); }) < 0) return Readiness::failed;
  // A wake wins over waiting data, so a reader told to stop stops even with bytes pending.
  if (waits[1].revents != 0) return Readiness::woken;
  // An error or a hang-up is for the read that follows to report.
  return Readiness::readable;
}

UniqueFd duplicate_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool connect_socket(int fd, const SocketAddress& addr) {
  if (::connect(fd, addr.get(), addr.length) == 0) return true;
  if (errno == EINTR) return finish_interrupted_connect(fd);
  return false;
}

bool bind_socket(int fd, const SocketAddress& addr) {
  return ::bind(fd, addr.get(), addr.length) == 0;
}

bool local_address(int fd, SocketAddress& out) {
  // getsockname needs the room in length and writes back the size it used.
  out.length = sizeof out.storage;
  return ::getsockname(fd, out.get(), &out.length) == 0;
}

bool set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 2500 ms, for example, gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool set_socket_flag(int fd, int level, int option, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

bool send_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; a
    // partial send moves on and sends the rest.
    ssize_t n = retry_on_eintr([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
    if (n < 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t send_datagram(int fd, const void* data, std::size_t size, const SocketAddress& addr) {
  return retry_on_eintr(
      [&] { return ::sendto(fd, data, size, MSG_NOSIGNAL, addr.get(), addr.length); });
}

ssize_t receive_some(int fd, void* buffer, std::size_t size, int flags) {
  return retry_on_eintr([&] { return ::recv(fd, buffer, size, flags); });
}

ssize_t receive_datagram(int fd, void* buffer, std::size_t size, SocketAddress& sender) {
  return retry_on_eintr([&] {
    // Reset on every try, since recvfrom overwrites the length with the sender's size.
    sender.length = sizeof sender.storage;
    return ::recvfrom(fd, buffer, size, 0, sender.get(), &sender.length);
  });
}

}  // namespace pavix
