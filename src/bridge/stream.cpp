#include "bridge/stream.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>

#include "base/unicode_text.hpp"

namespace pavix {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool stopped(const StopFlag& stop) { return stop && stop->load(); }

// Length of the valid sequence starting with lead at p[0], or the length of
// its maximal invalid prefix (at least 1) with valid = false.
std::size_t measure_sequence(const unsigned char* p, std::size_t available, bool& valid) {
  const unsigned char lead = p[0];
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  std::size_t taken = 1;
  for (; taken <= need; ++taken) {
    if (taken >= available || p[taken] < low || p[taken] > high) {
      valid = false;
      return taken;
    }
    low = 0x80;
    high = 0xBF;
  }
  valid = true;
  return taken;
}

}  // namespace

std::string decode_utf8_lossy(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    std::size_t run = i;
    while (run < size && p[run] < 0x80) ++run;
    out.append(data + i, run - i);
    i = run;
    if (i == size) break;
    bool valid = false;
    std::size_t length = measure_sequence(p + i, size - i, valid);
    if (valid) {
      out.append(data + i, length);
    } else {
      out += kReplacement;
    }
    i += length;
  }
  return out;
}

std::string into_utf8_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return decode_utf8_lossy(bytes.data(), bytes.size());
}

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

void read_stream(std::shared_ptr<Stream> readable, StopFlag stop, std::int32_t stream_id,
                 EventProxy proxy) {
  std::array<char, kReadBufferSize> buffer;
  while (!stopped(stop)) {
    ReadOutcome got = readable->read(buffer.data(), buffer.size());
    switch (got.kind) {
      case ReadOutcome::Kind::timed_out:
        continue;
      case ReadOutcome::Kind::data:
        if (!proxy.post(TcpData{decode_utf8_lossy(buffer.data(), got.size), stream_id})) return;
        continue;
      case ReadOutcome::Kind::end_of_stream:
        // Closing a stream shuts its connection down, which reads as an end
        // of stream here; only the peer's own close is reported.
        if (!stopped(stop)) proxy.post(TcpClosed{stream_id, false});
        return;
      case ReadOutcome::Kind::failed:
        if (!stopped(stop) && proxy.post(TcpError{std::move(got.error), stream_id})) {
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
