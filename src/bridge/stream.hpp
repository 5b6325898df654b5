#pragma once
// One interface for both kinds of TCP stream end (a plain socket or a TLS
// session), and the reader loop that turns what arrives into AppEvents.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/operations.hpp"
#include "bridge/socket.hpp"
#include "bridge/event_proxy.hpp"

namespace pavix {

// How often a reader comes back to look at its stop flag.
inline constexpr std::chrono::milliseconds kReaderPollInterval{200};
inline constexpr std::size_t kReadBufferSize = 8192;

struct ReadOutcome {
  enum class Kind { data, timed_out, end_of_stream, failed };
  Kind kind = Kind::failed;
  std::size_t size = 0;  // bytes placed in the buffer (data only)
  std::string error;     // failed only
};

// A readable and writable end of one connection. A plain stream has one
// object per handle (reader, writer); a TLS stream shares one between its
// reader and its writers.
class Stream {
 public:
  virtual ~Stream() = default;
  // Waits at most about kReaderPollInterval for data.
  virtual ReadOutcome read(char* buffer, std::size_t size) = 0;
  // Writes every byte; nullopt on success, else the failure's text. Writes on
  // one object never interleave.
  virtual std::optional<std::string> write_all(std::string_view data) = 0;
  // Ends the connection in both directions at once. Wakes a write blocked on
  // a peer that stopped reading, from any thread.
  virtual void shut_down() = 0;
};

// One handle of a plain TCP connection.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(UniqueFd fd) : fd_(std::move(fd)) {}
  ReadOutcome read(char* buffer, std::size_t size) override;
  std::optional<std::string> write_all(std::string_view data) override;
  void shut_down() override;

 private:
  UniqueFd fd_;
  std::mutex write_mutex_;
};

// The reader loop of one stream: TcpData per read that completes text, then TcpClosed (peer
// closed) or TcpError + TcpClosed (read failed). Ends silently once the stop
// flag is set, or when the loop no longer accepts events.
void read_stream(std::shared_ptr<Stream> readable, StopFlag stop, std::int32_t stream_id,
                 EventProxy proxy);

// Runs read_stream on a detached thread; throws std::system_error when the
// thread cannot be started.
void start_stream_reader(std::shared_ptr<Stream> readable, StopFlag stop, std::int32_t stream_id,
                         EventProxy proxy);

}  // namespace pavix
