#include "bridge/stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/unicode_text.hpp"

namespace pavix {

std::optional<ReadOutcome> wait_for_data(int fd, int wake_fd) {
  switch (wait_readable(fd, wake_fd)) {
    case Readiness::woken:
      return ReadOutcome{ReadOutcome::Kind::woken, 0, {}};
    case Readiness::failed:
      return ReadOutcome{ReadOutcome::Kind::failed, 0, os_error_text(errno)};
    case Readiness::readable:
      break;
  }
  return std::nullopt;
}

ReadOutcome PlainStream::read(char* buffer, std::size_t size, int wake_fd) {
  if (auto instead = wait_for_data(fd_.get(), wake_fd)) return std::move(*instead);
  ssize_t n = receive_some(fd_.get(), buffer, size, MSG_DONTWAIT);
  if (n > 0) return {ReadOutcome::Kind::data, static_cast<std::size_t>(n), {}};
  if (n == 0) return {ReadOutcome::Kind::end_of_stream, 0, {}};
  int err = errno;
  if (is_timeout_error(err)) return {ReadOutcome::Kind::timed_out, 0, {}};
  return {ReadOutcome::Kind::failed, 0, os_error_text(err)};
}

Result<void> PlainStream::write_all(std::string_view data) {
  std::lock_guard lock(write_mutex_);
  if (send_all(fd_.get(), data.data(), data.size())) return {};
  return fail(os_error_text(errno));
}

void PlainStream::shut_down() { ::shutdown(fd_.get(), SHUT_RDWR); }

UniqueFd PlainStream::release_socket() {
  std::lock_guard lock(write_mutex_);  // not in the middle of a write
  return std::move(fd_);
}

std::string stream_not_found(std::int32_t stream_id) {
  return "Stream " + std::to_string(stream_id) + " not found";
}

void StreamLink::close() {
  stop_->store(true);
  backlog_.end();
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard guard(lock_);
    if (wake_) wake(wake_.get());
    stream = stream_;
  }
  // Outside the lock: a shut-down wakes writers, which may be waiting for it.
  if (stream) stream->shut_down();
}

std::shared_ptr<Stream> StreamLink::stream() const {
  std::lock_guard guard(lock_);
  if (stop_->load()) return nullptr;
  return stream_;
}

Result<void> StreamLink::start(const std::shared_ptr<StreamLink>& self,
                               std::shared_ptr<Stream> stream, std::int32_t stream_id,
                               EventProxy proxy, AppEvent opened) {
  std::unique_lock guard(lock_);
  // Checked under the lock: close() sets the flag before it takes it.
  if (stop_->load()) {
    guard.unlock();
    stream->shut_down();
    return fail(stream_not_found(stream_id));
  }
  if (!wake_) wake_ = open_wake_fd();
  if (!wake_) return fail(os_error_text(errno));
  try {
    std::thread(read_stream, self, stream, wake_.get(), stream_id, std::move(proxy),
                std::move(opened))
        .detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  stream_ = std::move(stream);
  reading_ = true;
  return {};
}

Result<UniqueFd> StreamLink::hand_over(std::int32_t stream_id) {
  std::unique_lock guard(lock_);
  if (stop_->load() || !stream_) return fail(stream_not_found(stream_id));
  if (handing_over_) return fail("No TCP stream available for upgrade");
  handing_over_ = true;
  if (reading_) {
    wake(wake_.get());
    backlog_.nudge();  // a reader waiting on the page looks at its wake-up too
  }
  reader_gone_.wait(guard, [&] { return !reading_; });
  handing_over_ = false;
  if (wake_) drain_wake(wake_.get());
  std::shared_ptr<Stream> old = std::move(stream_);
  guard.unlock();
  UniqueFd socket = old->release_socket();
  if (!socket) return fail("No TCP stream available for upgrade");
  return socket;
}

void StreamLink::reader_ended() {
  std::shared_ptr<Stream> released;
  {
    std::lock_guard guard(lock_);
    reading_ = false;
    if (!handing_over_) {
      released = std::move(stream_);
      wake_.reset();
    }
  }
  reader_gone_.notify_all();
}

namespace {

// Reads until the stream ends or the reader is woken. A binary stream's
// bytes go on as each read gave them. Any other stream is one UTF-8 text: a
// character whose bytes arrive in two reads is held back until it is whole,
// and only bytes that can never be part of a character become U+FFFD (a
// stream ending inside one ends with one).
void read_until_end(StreamLink& link, Stream& stream, int wake_fd, std::int32_t stream_id,
                    const EventProxy& proxy) {
  std::array<char, kReadBufferSize> buffer;
  std::size_t held = 0;  // bytes of an unfinished character at the buffer's start
  const bool binary = link.binary();
  // What is counted in the backlog is what the loop gives back once the page
  // has it: the size of the data posted.
  auto post_data = [&](std::size_t size) {
    std::string data = binary ? std::string(buffer.data(), size)
                              : decode_utf8_lossy(buffer.data(), size);
    link.backlog().sent(data.size());
    return proxy.post(TcpData{std::move(data), stream_id, binary});
  };
  const auto closed = [&] { return link.stop()->load(); };
  while (link.backlog().wait_for_room()) {
    ReadOutcome got = stream.read(buffer.data() + held, buffer.size() - held, wake_fd);
    switch (got.kind) {
      case ReadOutcome::Kind::timed_out:
        continue;
      case ReadOutcome::Kind::woken:
        return;
      case ReadOutcome::Kind::data: {
        const std::size_t size = held + got.size;
        const std::size_t tail =
            binary ? 0 : utf8_incomplete_tail(std::string_view(buffer.data(), size));
        if (size > tail && !post_data(size - tail)) return;
        std::copy(buffer.data() + size - tail, buffer.data() + size, buffer.data());
        held = tail;
        continue;
      }
      case ReadOutcome::Kind::end_of_stream:
        // Closing a stream shuts its connection down, which reads as an end
        // of stream here; only the peer's own close is reported.
        if (closed()) return;
        if (held > 0) post_data(held);
        proxy.post(TcpClosed{stream_id, false});
        return;
      case ReadOutcome::Kind::failed:
        if (closed()) return;
        if (held > 0) post_data(held);
        if (proxy.post(TcpError{std::move(got.error), stream_id})) {
          proxy.post(TcpClosed{stream_id, true});
        }
        return;
    }
  }
}

}  // namespace

void read_stream(std::shared_ptr<StreamLink> link, std::shared_ptr<Stream> stream, int wake_fd,
                 std::int32_t stream_id, EventProxy proxy, AppEvent opened) {
  proxy.post(std::move(opened));
  read_until_end(*link, *stream, wake_fd, stream_id, proxy);
  stream.reset();  // the reader's own share of the socket goes first
  link->reader_ended();
}

}  // namespace pavix
