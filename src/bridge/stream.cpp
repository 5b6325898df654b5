#include "bridge/stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "base/unicode_text.hpp"

namespace pavix {

namespace {

bool stopped(const StopFlag& stop) { return stop && stop->load(); }

}  // namespace

ReadOutcome PlainStream::read(char* buffer, std::size_t size) {
  ssize_t n = receive_some(fd_.get(), buffer, size);
  if (n > 0) return {ReadOutcome::Kind::data, static_cast<std::size_t>(n), {}};
  if (n == 0) return {ReadOutcome::Kind::end_of_stream, 0, {}};
  int err = errno;
  if (is_timeout_error(err)) return {ReadOutcome::Kind::timed_out, 0, {}};
  return {ReadOutcome::Kind::failed, 0, os_error_text(err)};
}

std::optional<std::string> PlainStream::write_all(std::string_view data) {
  std::lock_guard lock(write_mutex_);
  if (send_all(fd_.get(), data.data(), data.size())) return std::nullopt;
  return os_error_text(errno);
}

void PlainStream::shut_down() { ::shutdown(fd_.get(), SHUT_RDWR); }

// The stream is one UTF-8 text: a character whose bytes arrive in two reads
// is held back until it is whole, and only bytes that can never be part of
// a character become U+FFFD (a stream ending inside one ends with one).
void read_stream(std::shared_ptr<Stream> readable, StopFlag stop, std::int32_t stream_id,
                 EventProxy proxy) {
  std::array<char, kReadBufferSize> buffer;
  std::size_t held = 0;  // bytes of an unfinished character at the buffer's start
  auto post_held = [&] {
    if (held > 0) proxy.post(TcpData{decode_utf8_lossy(buffer.data(), held), stream_id});
  };
  while (!stopped(stop)) {
    ReadOutcome got = readable->read(buffer.data() + held, buffer.size() - held);
    switch (got.kind) {
      case ReadOutcome::Kind::timed_out:
        continue;
      case ReadOutcome::Kind::data: {
        const std::size_t size = held + got.size;
        const std::size_t tail = utf8_incomplete_tail(std::string_view(buffer.data(), size));
        if (size > tail &&
            !proxy.post(TcpData{decode_utf8_lossy(buffer.data(), size - tail), stream_id})) {
          return;
        }
        std::copy(buffer.data() + size - tail, buffer.data() + size, buffer.data());
        held = tail;
        continue;
      }
      case ReadOutcome::Kind::end_of_stream:
        // Closing a stream shuts its connection down, which reads as an end
        // of stream here; only the peer's own close is reported.
        if (!stopped(stop)) {
          post_held();
          proxy.post(TcpClosed{stream_id, false});
        }
        return;
      case ReadOutcome::Kind::failed:
        if (stopped(stop)) return;
        post_held();
        if (proxy.post(TcpError{std::move(got.error), stream_id})) {
          proxy.post(TcpClosed{stream_id, true});
        }
        return;
    }
  }
}

void start_stream_reader(std::shared_ptr<Stream> readable, StopFlag stop, std::int32_t stream_id,
                         EventProxy proxy) {
  std::thread(read_stream, std::move(readable), std::move(stop), stream_id, std::move(proxy))
      .detach();
}

}  // namespace pavix
