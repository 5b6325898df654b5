/*
 * Implements the loopback peers and /proc readings declared in the header. Each peer binds through
 * loopback_socket and starts one thread in its constructor that runs serve(); its destructor
 * raises the StopSignal eventfd and joins. Every serve loop builds a poll set with the stop fd at
 * index 0 and the socket or listener at index 1, so the stop always wins in wait_any. The counters
 * are atomics that the test thread reads. TcpPeer's connections sit under lock_ because
 * unread_bytes reads them from another thread.
 */
#include "soak_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.hpp"

namespace pavix::soak {

namespace {

// The number of entries, and of those that link to something other than a
// path (such as "socket:[123]").
std::size_t entries_in(const std::string& folder, std::size_t* not_paths = nullptr) {
  // If the folder cannot be opened (the process is gone), ec is set and the loop never runs, so
  // the count is 0. An error while stepping ends the loop with what was already counted.
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
    if (not_paths) {
      std::error_code link_error;
      const auto target = std::filesystem::read_symlink(it->path(), link_error);
      // A target that is not absolute (socket:[..], pipe:[..], anon_inode:..) counts as a handle.
      // If the link vanished between listing and reading, the entry counts only in the total.
      if (!link_error && !target.native().starts_with("/")) ++*not_paths;
    }
  }
  return count;
}

long status_kib(const std::string& status, const std::string& name) {
  // A missing field gives 0. strtol skips the blanks after the colon and stops at " kB", so
  // "VmRSS:\t 2048 kB" gives 2048.
  const auto at = status.find(name + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for any of fds; true unless the stop signal (always fds[0]) came.
bool wait_any(std::vector<pollfd>& fds) {
  for (;;) {
    // The -1 timeout blocks until the stop fd or any other fd is ready; the deadlines live in the
    // callers.
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    // Any event on fds[0] returns false, even when other fds are ready at the same time.
    return n > 0 && !fds[0].revents;
  }
}

std::vector<UniqueFd> accept_waiting(int listener) {
  std::vector<UniqueFd> out;
  for (;;) {
    // The listener is non-blocking, so this drains every pending connection and stops at the first
    // failure (EAGAIN once the queue is empty).
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return out;
    out.emplace_back(fd);
  }
}

void make_non_blocking(int fd) {
  int one = 1;
  ::ioctl(fd, FIONBIO, &one);
}

}  // namespace

UniqueFd loopback_socket(int type, std::uint16_t& port, int receive_buffer) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Set before listen so that every accepted connection inherits it.
  if (fd && receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Port 0 is left in address, so bind picks a free port and getsockname reads it back. The
  // backlog of 512 lets many connections queue between two polls.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd.get(), 512) != 0) ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot open a loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// ------------------------------------------------------------ process figures

ProcessFigures process_figures(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessFigures out;
  // Also fills handles; a gone process yields zeros in all fields.
  out.fds = entries_in(base + "/fd", &out.handles);
  out.threads = entries_in(base + "/task");
  std::ifstream in(base + "/status");
  std::stringstream status;
  status << in.rdbuf();
  out.rss_kib = status_kib(status.str(), "VmRSS");
  out.peak_kib = status_kib(status.str(), "VmHWM");
  return out;
}

std::string describe(const ProcessFigures& f) {
  // MiB figures truncate: 2047 KiB prints as 0 MiB.
  return std::to_string(f.fds) + " fds (" + std::to_string(f.handles) + " not files), " +
         std::to_string(f.threads) + " threads, RSS " + std::to_string(f.rss_kib / 1024) +
         " MiB, peak " + std::to_string(f.peak_kib / 1024) + " MiB";
}

pid_t web_process_of(pid_t pid) {
  const std::string child = e2e::command_output("pgrep -P " + std::to_string(pid) +
                                                " -f WebKitWebProcess | head -n 1");
  // atoi stops at the line feed of pgrep's output; no match gives empty output and 0.
  return child.empty() ? 0 : static_cast<pid_t>(std::atoi(child.c_str()));
}

ProcessFigures wait_for_figures(pid_t pid, const std::function<bool(const ProcessFigures&)>& done,
                                std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // It samples at least once even with a zero limit, and done is checked before the deadline. The
  // result is the first sample that satisfies done, or the last one taken after time ran out.
  ProcessFigures figures = process_figures(pid);
  while (!done(figures) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    figures = process_figures(pid);
  }
  return figures;
}

// ------------------------------------------------------------ peers

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (!fd_) throw std::runtime_error("eventfd failed");
}

void StopSignal::raise() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

HttpSite::HttpSite(Handler handler, Answers answers)
    : handler_(std::move(handler)), answers_(answers) {
  listener_ = loopback_socket(SOCK_STREAM, port_);
  make_non_blocking(listener_.get());
  // The thread starts last, so port_ and the listener are set before serve reads them.
  thread_ = std::thread([this] { serve(); });
}

HttpSite::~HttpSite() {
  // Without the raise, serve would stay in its blocking poll and the join would never return.
  stop_.raise();
  thread_.join();
}

void HttpSite::serve() {
  for (;;) {
    // The poll set is rebuilt on each pass: connections_[i] sits at fds[i + 2], and stalled fds
    // follow from first_stalled.
    std::vector<pollfd> fds{{stop_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
    const std::size_t first_stalled = fds.size();
    for (const auto& fd : stalled_fds_) fds.push_back({fd.get(), POLLIN, 0});
    if (!wait_any(fds)) return;
    // This runs before read_request, because read_request can append to stalled_fds_, and a new
    // entry would have no matching slot in fds.
    forget_abandoned(fds, first_stalled);
    std::vector<Connection> kept;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      // A connection without an event is kept as it is; one with an event is kept only while
      // read_request still expects bytes.
      if (!fds[i + 2].revents || read_request(c)) kept.push_back(std::move(c));
    }
    connections_ = std::move(kept);
    if (fds[1].revents) {
      // New connections are added after the pass, so the index mapping of this pass stays intact.
      for (auto& fd : accept_waiting(listener_.get())) connections_.push_back({std::move(fd), {}});
    }
  }
}

// A stalled answer whose client went away (it reads as an end of stream:
// the client sends nothing more once it has sent its request).
void HttpSite::forget_abandoned(const std::vector<pollfd>& fds, std::size_t first_stalled) {
  std::vector<UniqueFd> kept;
  for (std::size_t i = 0; i < stalled_fds_.size(); ++i) {
    char byte;
    // A readable stalled fd whose recv returns 0 or an error counts as abandoned; leaving it out
    // of kept closes it. A stray byte is consumed and the fd is kept.
    if (fds[first_stalled + i].revents && ::recv(stalled_fds_[i].get(), &byte, 1, 0) <= 0) {
      ++abandoned_;
      continue;
    }
    kept.push_back(std::move(stalled_fds_[i]));
  }
  stalled_fds_ = std::move(kept);
}

bool HttpSite::read_request(Connection& c) {
  char buffer[4096];
  ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  // On EINTR the connection is kept and retried on the next poll.
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  c.head.append(buffer, static_cast<std::size_t>(n));
  // The head accumulates across reads until the blank line; any request body is never read.
  if (c.head.find("\r\n\r\n") == std::string::npos) return true;

  // The handler runs on the site thread, so while it blocks, no other connection of this site is
  // served.
  const HttpReply reply = handler_(bridge_e2e::read_request_line(c.head));
  const std::string top = bridge_e2e::reply_head(reply);
  if (answers_ == Answers::stalling) {
    // Example: a 4096-byte body sends the head and 2048 bytes. The fd moves to stalled_fds_, so
    // dropping the Connection does not close it.
    send_all(c.fd.get(), top + reply.body.substr(0, reply.body.size() / 2));
    stalled_fds_.push_back(std::move(c.fd));
    ++stalled_;
    return false;
  }
  // The body goes out only if the head did. SHUT_WR sends the end of stream that marks the end of
  // the body, and the fd closes when the dropped Connection is destroyed.
  if (send_all(c.fd.get(), top)) send_all(c.fd.get(), reply.body);
  ::shutdown(c.fd.get(), SHUT_WR);
  ++answered_;
  return false;
}

TcpPeer::TcpPeer(Mode mode) : mode_(mode) {
  // A small receive buffer makes a peer that never reads push back soon.
  listener_ = loopback_socket(SOCK_STREAM, port_, mode == Mode::mute ? 16384 : 0);
  make_non_blocking(listener_.get());
  thread_ = std::thread([this] { serve(); });
}

TcpPeer::~TcpPeer() {
  stop_.raise();
  thread_.join();
}

std::size_t TcpPeer::unread_bytes() const {
  std::lock_guard guard(lock_);
  std::size_t total = 0;
  for (const auto& c : connections_) {
    int queued = 0;
    // FIONREAD gives the bytes queued in a connection's receive buffer; the sum is taken under
    // lock_.
    if (::ioctl(c.fd.get(), FIONREAD, &queued) == 0 && queued > 0) total += queued;
  }
  return total;
}

void TcpPeer::serve() {
  for (;;) {
    std::vector<pollfd> fds{{stop_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    // The skipped connections break the i + 2 mapping, hence this table.
    std::vector<std::size_t> polled;  // index into connections_ per fds[2..]
    {
      std::lock_guard guard(lock_);
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        // Mute connections are never polled, so their data stays unread. Done connections stay
        // open but are no longer polled.
        if (mode_ == Mode::mute || connections_[i].done) continue;
        fds.push_back({connections_[i].fd.get(), POLLIN, 0});
        polled.push_back(i);
      }
    }
    if (!wait_any(fds)) return;
    // The lock is not held during the poll, so unread_bytes is never kept waiting on it.
    std::lock_guard guard(lock_);
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (fds[k + 2].revents) service(connections_[polled[k]]);
    }
    if (mode_ == Mode::echo) {
      // Only echo erases, and so closes, its done connections; a tls_stall connection stays open
      // and its client keeps waiting.
      std::erase_if(connections_, [](const Connection& c) { return c.done; });
    }
    if (fds[1].revents) {
      for (auto& fd : accept_waiting(listener_.get())) {
        ++accepted_;
        if (mode_ == Mode::greet_and_close) {
          send_all(fd.get(), std::string("hello\n"));
          // The UniqueFd goes out of scope here, closing the socket, yet accepted_ has already
          // counted it.
          continue;  // closed as it goes
        }
        connections_.push_back({std::move(fd), false});
      }
    }
  }
}

void TcpPeer::service(Connection& c) {
  char buffer[65536];
  ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return;
  // What was read is ignored; the answer is sent once, after the first readable event.
  if (mode_ == Mode::tls_stall) {
    // A handshake record that announces 122 bytes and brings 4 of them: the
    // client has begun to read the server's answer and waits for the rest.
    send_all(c.fd.get(), std::string("\x16\x03\x03\x00\x7a\x02\x00\x00\x76", 9));
    c.done = true;
    ++stalled_;
    return;
  }
  // Only a clean end of stream counts as ended; an error or a failed echo just marks the
  // connection done.
  if (n == 0) ++ended_;
  if (n <= 0 || !send_all(c.fd.get(), std::string(buffer, static_cast<std::size_t>(n)))) {
    c.done = true;
  }
}

UdpPeer::UdpPeer(Mode mode) : mode_(mode) {
  fd_ = loopback_socket(SOCK_DGRAM, port_);
  // Room for every exchange of a busy moment, so loopback drops nothing.
  int size = 4 << 20;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  thread_ = std::thread([this] { serve(); });
}

UdpPeer::~UdpPeer() {
  stop_.raise();
  thread_.join();
}

void UdpPeer::serve() {
  std::vector<char> buffer(65536);
  for (;;) {
    std::vector<pollfd> fds{{stop_.fd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    if (!wait_any(fds)) return;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    // A failed recvfrom is skipped without being counted.
    if (n < 0) continue;
    ++received_;
    if (mode_ == Mode::sink) continue;
    ::sendto(fd_.get(), buffer.data(), static_cast<std::size_t>(n), 0,
             reinterpret_cast<sockaddr*>(&from), length);
  }
}

std::size_t udp_flood(std::uint16_t port, std::size_t count, std::size_t size) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Connecting the UDP socket fixes its destination, so plain send works; if that fails, 0 is
  // returned.
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 0;
  const std::string datagram(size, 'f');
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Only sends that took the whole datagram count; a failed send is not retried.
    if (::send(fd.get(), datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(size)) {
      ++sent;
    }
  }
  return sent;
}

// ------------------------------------------------------------ pages

std::string query_value(const std::string& query, const std::string& name) {
  std::istringstream pairs(query);
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    // A prefix test on each pair: the first pair that starts with name= wins, and its value comes
    // back undecoded. For "name=end&title=x" and name "name", the result is "end"; "fullname=x"
    // never matches.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
  }
  return {};
}

}  // namespace pavix::soak
