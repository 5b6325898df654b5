#pragma once
// One interface for both kinds of TCP stream end (a plain socket or a TLS
// session), the link that a stream's reader, its writers and the main thread
// share, and the reader loop that turns what arrives into AppEvents.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "bridge/backlog.hpp"
#include "bridge/event_proxy.hpp"
#include "bridge/socket.hpp"
#include "bridge/stop_flag.hpp"

namespace pavix {

inline constexpr std::size_t kReadBufferSize = 8192;
// What a stream's reader may have handed to the page before the page has
// taken it; past it the reader waits and TCP holds the peer back.
inline constexpr std::size_t kStreamBacklogBytes = 4 << 20;

struct ReadOutcome {
  enum class Kind { data, timed_out, woken, end_of_stream, failed };
  Kind kind = Kind::failed;
  std::size_t size = 0;  // bytes placed in the buffer (data only)
  std::string error;     // failed only
};

// Waits until `fd` has something to read; what a read returns instead when
// `wake_fd` was woken first or the wait failed.
std::optional<ReadOutcome> wait_for_data(int fd, int wake_fd);

// A readable and writable end of one connection, shared by its reader and
// its writers.
class Stream {
 public:
  virtual ~Stream() = default;
  // Waits for data, or until `wake_fd` is woken.
  virtual ReadOutcome read(char* buffer, std::size_t size, int wake_fd) = 0;
  // Writes every byte. Writes on one object never interleave.
  virtual Result<void> write_all(std::string_view data) = 0;
  // Ends the connection in both directions at once. Wakes a write blocked on
  // a peer that stopped reading, from any thread.
  virtual void shut_down() = 0;
  // The plain socket, handed over for a TLS handshake; invalid for a stream
  // that cannot give one (TLS already).
  virtual UniqueFd release_socket() { return UniqueFd(); }
};

class PlainStream final : public Stream {
 public:
  explicit PlainStream(UniqueFd fd) : fd_(std::move(fd)) {}
  ReadOutcome read(char* buffer, std::size_t size, int wake_fd) override;
  Result<void> write_all(std::string_view data) override;
  void shut_down() override;
  UniqueFd release_socket() override;

 private:
  UniqueFd fd_;
  std::mutex write_mutex_;
};

// Where one page stream's threads meet: the stream's current end, its
// reader's state and the bound on what the page holds. Its table entry in
// PageResources::streams belongs to the document that opened it.
class StreamLink {
 public:
  StreamLink() = default;
  // A binary stream hands the page its bytes as they come; any other is one
  // UTF-8 text.
  explicit StreamLink(bool binary) : binary_(binary) {}
  bool binary() const { return binary_; }
  // Set once the stream is closed (by the page, its document's end or the
  // run's): a connect, handshake or reader still at work ends.
  const StopFlag& stop() const { return stop_; }
  Backlog& backlog() { return backlog_; }

  // Any thread: ends the connection; the reader stops without a word and
  // every descriptor of the stream is released.
  void close();
  // The end to write to; null before the connection is up, during a TLS
  // upgrade and once it has ended.
  std::shared_ptr<Stream> stream() const;
  // Puts `stream` in place and starts its reader; fails when the link was
  // closed meanwhile (the stream is then shut down) or no thread could be
  // started. The reader posts `opened` (the answer of the call that opened
  // the stream) before anything it reads: the page learns that the stream
  // is its own before any of its events comes.
  Result<void> start(const std::shared_ptr<StreamLink>& self, std::shared_ptr<Stream> stream,
                     std::int32_t stream_id, EventProxy proxy, AppEvent opened);
  // Stops the reader, waits until it has, and hands over the plain socket
  // for a TLS handshake; fails when there is none to hand over.
  Result<UniqueFd> hand_over(std::int32_t stream_id);

 private:
  friend void read_stream(std::shared_ptr<StreamLink> link, std::shared_ptr<Stream> stream,
                          int wake_fd, std::int32_t stream_id, EventProxy proxy,
                          AppEvent opened);
  // The reader is done; unless a hand-over waits for the socket, the
  // stream's descriptors go now, not when the page gets round to closing.
  void reader_ended();

  mutable std::mutex lock_;
  std::condition_variable reader_gone_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  Backlog backlog_{kStreamBacklogBytes};
  std::shared_ptr<Stream> stream_;
  UniqueFd wake_;
  bool reading_ = false;
  bool handing_over_ = false;
  const bool binary_ = false;
};

std::string stream_not_found(std::int32_t stream_id);

// The reader loop of one stream: `opened` first, then TcpData per read (of
// a text stream: per read that completes text), then TcpClosed (peer
// closed) or TcpError + TcpClosed (read failed). Ends silently once woken
// (closed, or handing over), or when the loop no longer accepts events.
void read_stream(std::shared_ptr<StreamLink> link, std::shared_ptr<Stream> stream, int wake_fd,
                 std::int32_t stream_id, EventProxy proxy, AppEvent opened);

}  // namespace pavix
