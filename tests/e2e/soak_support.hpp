#pragma once
// Loopback peers for the soak and fault tests, each on 127.0.0.1 with a port
// the system picks and one poll thread of its own (so thousands of requests
// never mean thousands of test threads): an HTTP site whose answers come from
// a function of the test, TCP peers that echo, never read, or stall a TLS
// handshake, and a UDP echo peer. Plus the figures of a process read from
// /proc.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/socket.hpp"
#include "bridge_support.hpp"

namespace pavix::soak {

using namespace std::chrono_literals;

// ------------------------------------------------------------ process figures

struct ProcessFigures {
  std::size_t fds = 0;
  // Descriptors that are not files: sockets, pipes, eventfds and the like.
  // The web engine opens files of /proc and /sys for its own memory watch
  // at times of its choosing; these are the ones the tool's own work makes.
  std::size_t handles = 0;
  std::size_t threads = 0;
  long rss_kib = 0;   // VmRSS
  long peak_kib = 0;  // VmHWM
};

// The figures of a running process; all zero when it is gone.
ProcessFigures process_figures(pid_t pid);
std::string describe(const ProcessFigures& figures);

// The web engine's page process of a run of the tool; 0 when there is none.
pid_t web_process_of(pid_t pid);

// Samples the process until `done` holds for its figures or the time is up;
// returns the last sample.
ProcessFigures wait_for_figures(pid_t pid, const std::function<bool(const ProcessFigures&)>& done,
                                std::chrono::milliseconds limit);

// ------------------------------------------------------------ peers

// Owns the eventfd that wakes a peer's poll thread to end.
class StopSignal {
 public:
  StopSignal();
  void raise() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

using bridge_e2e::HttpReply;
using bridge_e2e::HttpRequest;

// HTTP/1.1 on loopback, every answer closing its connection. The handler runs
// on the site's only thread and may block it (the page then waits). A
// stalling site sends the status line, the headers and half of each body,
// then nothing more while it keeps the connection open.
class HttpSite {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  enum class Answers { whole, stalling };
  explicit HttpSite(Handler handler, Answers answers = Answers::whole);
  ~HttpSite();
  HttpSite(const HttpSite&) = delete;
  HttpSite& operator=(const HttpSite&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t answered() const { return answered_.load(); }
  std::size_t stalled() const { return stalled_.load(); }
  // Stalled answers whose client has gone away.
  std::size_t abandoned() const { return abandoned_.load(); }

 private:
  struct Connection {
    UniqueFd fd;
    std::string head;
  };
  void serve();
  void forget_abandoned(const std::vector<pollfd>& fds, std::size_t first_stalled);
  bool read_request(Connection& connection);  // false once the connection is done

  Handler handler_;
  Answers answers_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  StopSignal stop_;
  std::vector<Connection> connections_;
  std::vector<UniqueFd> stalled_fds_;
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> stalled_{0};
  std::atomic<std::size_t> abandoned_{0};
  std::thread thread_;
};

// A socket bound to a free port of 127.0.0.1 (`port`), listening when it is
// a stream socket; `receive_buffer`, when given, is set before it listens.
UniqueFd loopback_socket(int type, std::uint16_t& port, int receive_buffer = 0);

// A TCP server that echoes what it reads, accepts and never reads, reads
// a TLS ClientHello, answers with the first bytes of a record and goes quiet,
// or greets each client with one line and closes.
class TcpPeer {
 public:
  enum class Mode { echo, mute, tls_stall, greet_and_close };
  explicit TcpPeer(Mode mode);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  // tls_stall: connections left in the middle of a handshake.
  std::size_t stalled() const { return stalled_.load(); }
  // mute: the bytes waiting unread in its connections.
  std::size_t unread_bytes() const;
  // echo: connections the client closed.
  std::size_t ended() const { return ended_.load(); }

 private:
  struct Connection {
    UniqueFd fd;
    bool done = false;  // closed (echo) or stalled (tls_stall)
  };
  void serve();
  void service(Connection& connection);

  Mode mode_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  StopSignal stop_;
  mutable std::mutex lock_;  // connections_ (unread_bytes looks from outside)
  std::vector<Connection> connections_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> stalled_{0};
  std::atomic<std::size_t> ended_{0};
  std::thread thread_;
};

// A UDP socket that answers every datagram with the same bytes, or (sink)
// only counts them.
class UdpPeer {
 public:
  enum class Mode { echo, sink };
  explicit UdpPeer(Mode mode);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t received() const { return received_.load(); }

 private:
  void serve();

  Mode mode_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  StopSignal stop_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// Sends `count` datagrams of `size` bytes to 127.0.0.1:port as fast as the
// system takes them; returns how many it accepted.
std::size_t udp_flood(std::uint16_t port, std::size_t count, std::size_t size);

// ------------------------------------------------------------ pages

// The value of `name` in a query text such as "a=1&b=2"; empty when absent.
std::string query_value(const std::string& query, const std::string& name);

}  // namespace pavix::soak
