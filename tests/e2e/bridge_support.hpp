#pragma once
// Loopback peers for driving the native bridge from a real page: an HTTP
// server whose answers come from a function of the test (so a page can ask
// the test to act, e.g. `await fetch('/send?port=...')`), and a UDP peer.
// Header-only: the bridge benchmarks use them too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pavix::bridge_e2e {

using namespace std::chrono_literals;

namespace detail {

inline int loopback_socket(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot open a loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits for fd to become readable, or for the stop pipe; true when readable.
inline bool wait_readable(int fd, int stop_fd, int timeout_ms = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !fds[1].revents && fds[0].revents;
  }
}

inline bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Owns the pipe whose write end wakes a server's threads to stop.
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~StopPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void raise() const { (void)!::write(fds[1], "x", 1); }
  int read_end() const { return fds[0]; }
};

}  // namespace detail

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

// The method and target of a request's head (what the loopback servers need).
inline HttpRequest read_request_line(const std::string& head) {
  HttpRequest request;
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  request.method = head.substr(0, sp1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  return request;
}

// Status line and headers of `reply`, never cached, closing the connection.
inline std::string reply_head(const HttpReply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 400 ? " OK" : " Not Found") +
         "\r\nContent-Type: " + reply.content_type +
         "\r\nContent-Length: " + std::to_string(reply.body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// HTTP/1.1 on 127.0.0.1 with a port of its own (an origin of its own), one
// thread per connection, every answer closing its connection. The handler
// may block (it runs on the connection's thread) and runs for every request.
class LoopbackHttp {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    listener_ = detail::loopback_socket(SOCK_STREAM, port_);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_.raise();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  void serve() {
    while (detail::wait_readable(listener_, stop_.read_end())) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { answer(fd); });
    }
  }

  void answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!detail::wait_readable(fd, stop_.read_end(), 10000)) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      const HttpReply reply = handler_(read_request_line(head));
      const std::string top = reply_head(reply);
      if (detail::send_all(fd, top.data(), top.size())) {
        detail::send_all(fd, reply.body.data(), reply.body.size());
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  detail::StopPipe stop_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds to it
};

struct Datagram {
  std::string data;
  std::uint16_t from_port = 0;
};

// A UDP socket on 127.0.0.1 that keeps what arrives and, as an echo peer,
// answers each datagram with the same bytes.
class UdpPeer {
 public:
  enum class Mode { keep, echo };

  explicit UdpPeer(Mode mode = Mode::keep) : mode_(mode) {
    fd_ = detail::loopback_socket(SOCK_DGRAM, port_);
    reader_ = std::thread([this] { receive(); });
  }
  ~UdpPeer() {
    stop_.raise();
    reader_.join();
    ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  void send_to(std::uint16_t port, const std::string& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // Everything received so far, once at least `count` datagrams are in or
  // the time is up.
  std::vector<Datagram> received(size_t count = 0, std::chrono::milliseconds limit = 10s) {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, limit, [&] { return got_.size() >= count; });
    return got_;
  }
  size_t count() const { return count_.load(); }

 private:
  void receive() {
    std::vector<char> buffer(65536);
    while (detail::wait_readable(fd_, stop_.read_end())) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      if (mode_ == Mode::echo) {
        ::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
      }
      {
        std::lock_guard guard(lock_);
        got_.push_back({std::string(buffer.data(), static_cast<size_t>(n)), ntohs(from.sin_port)});
      }
      ++count_;
      arrived_.notify_all();
    }
  }

  Mode mode_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  detail::StopPipe stop_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Datagram> got_;
  std::atomic<size_t> count_{0};
  std::thread reader_;
};

// Script for test pages: report(form) ends the run with {button:'done',
// form}; settle(promise) turns an outcome into {ok, value} or {ok, error}.
inline const char* const kPageHelpers = R"(<script>
function report(form) {
  window.ipc.postMessage(JSON.stringify({ button: 'done', form: form }));
}
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value }; },
                      function (e) { return { ok: false, error: String(e && e.message) }; });
}
function fail(e) { report({ failure: String(e && e.stack || e) }); }
</script>
)";

}  // namespace pavix::bridge_e2e
