// TCP streams: connect, write, close, STARTTLS upgrade and teardown, with the
// two process-wide stream maps.
#include "bridge/tcp.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "bridge/background.hpp"
#include "bridge/operations.hpp"
#include "bridge/socket.hpp"
#include "bridge/stream.hpp"
#include "bridge/tls.hpp"

namespace pavix {

namespace {

// How long an upgrade waits for the plain reader, whose stop flag is already
// set, to leave the connection to the handshake.
constexpr std::chrono::milliseconds kUpgradeDelay{300};

// Constructed on first use and never destroyed: detached threads may still
// reach the maps while the process exits.
template <class T>
class Lasting {
 public:
  Lasting() { ::new (static_cast<void*>(storage_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

template <class V>
struct StreamMap {
  std::mutex lock;
  std::map<std::int32_t, V> entries;

  // Removes and returns the entry (an empty V when there is none).
  V take(std::int32_t id) {
    std::lock_guard guard(lock);
    auto node = entries.extract(id);
    return node ? std::move(node.mapped()) : V{};
  }
  // Stores value, handing back whatever was stored under id before so the
  // caller releases it after the lock.
  V put(std::int32_t id, V value) {
    std::lock_guard guard(lock);
    std::swap(entries[id], value);
    return value;
  }
  std::map<std::int32_t, V> take_all() {
    std::lock_guard guard(lock);
    return std::exchange(entries, {});
  }
};

// Lock order: STREAM_WRITERS before STREAM_SOCKETS whenever both are held.
StreamMap<std::shared_ptr<Stream>>& STREAM_WRITERS() {
  static Lasting<StreamMap<std::shared_ptr<Stream>>> map;
  return map.get();
}

StreamMap<UniqueFd>& STREAM_SOCKETS() {
  static Lasting<StreamMap<UniqueFd>> map;
  return map.get();
}

bool stopped(const StopFlag& stop) { return stop && stop->load(); }

std::string not_found(std::int32_t stream_id) {
  return "Stream " + std::to_string(stream_id) + " not found";
}

// Closing a socket alone would leave the connection up while other handles of
// it (the reader's, a writer's mid-write) live on; shutting it down ends it
// for all of them and wakes a blocked write.
void shut_and_close(UniqueFd socket) {
  if (socket) ::shutdown(socket.get(), SHUT_RDWR);
}

struct Connected {
  UniqueFd socket;
  std::string error;
};

// Tries every address the host resolves to, in order.
Connected connect_any(const std::string& host, std::uint16_t port) {
  Resolution resolved = resolve_host(host, port, AF_UNSPEC, SOCK_STREAM);
  if (!resolved.error.empty()) return {UniqueFd(), std::move(resolved.error)};
  if (resolved.addresses.empty()) return {UniqueFd(), "could not resolve to any addresses"};
  int last_error = 0;
  for (const SocketAddress& address : resolved.addresses) {
    UniqueFd socket = open_socket(address.family(), SOCK_STREAM);
    if (socket && connect_socket(socket.get(), address)) return {std::move(socket), {}};
    last_error = errno;
  }
  return {UniqueFd(), os_error_text(last_error)};
}

// Registers a plain stream: base socket, reader thread, writer handle.
// Returns the failure's text, or an empty text on success.
std::string open_plain_stream(UniqueFd socket, std::int32_t stream_id, const StopFlag& stop,
                              const EventProxy& proxy) {
  UniqueFd reader = duplicate_fd(socket.get());
  if (!reader) return os_error_text(errno);
  UniqueFd writer = duplicate_fd(socket.get());
  if (!writer) return os_error_text(errno);
  set_receive_timeout(reader.get(), kReaderPollInterval);  // failure only slows stopping
  STREAM_SOCKETS().put(stream_id, std::move(socket));
  try {
    start_stream_reader(std::make_shared<PlainStream>(std::move(reader)), stop, stream_id, proxy);
  } catch (const std::system_error& e) {
    shut_and_close(STREAM_SOCKETS().take(stream_id));
    return os_error_text(e.code().value());
  }
  STREAM_WRITERS().put(stream_id, std::make_shared<PlainStream>(std::move(writer)));
  return {};
}

// Registers a stream that is TLS from its first byte: reader and writing end
// share the session; there is no base socket entry.
std::string open_tls_stream(UniqueFd socket, const std::string& host, std::int32_t stream_id,
                            const StopFlag& stop, const EventProxy& proxy) {
  TlsSessionResult session = open_tls_session(std::move(socket), host, stop);
  if (!session.stream) return session.error;
  try {
    start_stream_reader(session.stream, stop, stream_id, proxy);
  } catch (const std::system_error& e) {
    return os_error_text(e.code().value());
  }
  STREAM_WRITERS().put(stream_id, std::move(session.stream));
  return {};
}

void connect_stream(const std::string& host, std::uint16_t port, bool tls,
                    const std::string& callback_id, std::int32_t stream_id, const StopFlag& stop,
                    const EventProxy& proxy) {
  Connected connected = connect_any(host, port);
  std::string error = std::move(connected.error);
  if (error.empty()) {
    error = tls ? open_tls_stream(std::move(connected.socket), host, stream_id, stop, proxy)
                : open_plain_stream(std::move(connected.socket), stream_id, stop, proxy);
  }
  if (!error.empty()) {
    proxy.post(TcpConnectDone{callback_id, std::move(error), std::nullopt});
    return;
  }
  proxy.post(TcpConnectDone{callback_id, std::nullopt, stream_id});
}

void write_stream(const std::string& callback_id, std::int32_t stream_id,
                  const std::string& data, const EventProxy& proxy) {
  std::shared_ptr<Stream> writer;
  {
    auto& writers = STREAM_WRITERS();
    std::lock_guard guard(writers.lock);
    auto it = writers.entries.find(stream_id);
    if (it != writers.entries.end()) writer = it->second;
  }
  // The map lock is not held while writing: a peer that stops reading must
  // not hold up closes or writes to other streams.
  if (!writer) {
    proxy.post(TcpWriteDone{callback_id, not_found(stream_id)});
    return;
  }
  proxy.post(TcpWriteDone{callback_id, writer->write_all(data)});
}

// Takes the stream's entries out for the handshake. The old writing end is
// released without shutting the connection down: the session takes it over.
std::variant<UniqueFd, std::string> take_for_upgrade(std::int32_t stream_id) {
  std::shared_ptr<Stream> old_writer;
  auto& writers = STREAM_WRITERS();
  std::lock_guard writers_guard(writers.lock);
  auto writer_node = writers.entries.extract(stream_id);
  if (!writer_node) return not_found(stream_id);
  old_writer = std::move(writer_node.mapped());
  UniqueFd base = STREAM_SOCKETS().take(stream_id);
  if (!base) return std::string("No TCP stream available for upgrade");
  return base;
}

// Puts the session's writing end in place and starts its reader, unless the
// stream was closed while the handshake ran.
std::optional<std::string> register_upgraded(std::shared_ptr<Stream> session,
                                             std::int32_t stream_id, const StopFlag& stop,
                                             const EventProxy& proxy) {
  auto& writers = STREAM_WRITERS();
  std::unique_lock guard(writers.lock);
  // Checked under the lock: a close sets the flag before it takes this lock.
  if (stopped(stop)) {
    guard.unlock();
    session->shut_down();
    return not_found(stream_id);
  }
  try {
    start_stream_reader(session, stop, stream_id, proxy);
  } catch (const std::system_error& e) {
    guard.unlock();
    session->shut_down();
    return os_error_text(e.code().value());
  }
  std::swap(writers.entries[stream_id], session);
  guard.unlock();
  return std::nullopt;
}

void upgrade_stream(std::int32_t stream_id, const std::string& server_name,
                    const std::string& callback_id, const StopFlag& stop,
                    const EventProxy& proxy) {
  std::this_thread::sleep_for(kUpgradeDelay);
  auto taken = take_for_upgrade(stream_id);
  if (auto* error = std::get_if<std::string>(&taken)) {
    proxy.post(TcpUpgradeDone{callback_id, std::move(*error)});
    return;
  }
  // No map lock is held during the handshake, which can take as long as the
  // server likes; a close meanwhile sets the stop flag, which ends it.
  TlsSessionResult session =
      open_tls_session(std::move(std::get<UniqueFd>(taken)), server_name, stop);
  if (!session.stream) {
    proxy.post(TcpUpgradeDone{callback_id, std::move(session.error)});
    return;
  }
  proxy.post(TcpUpgradeDone{callback_id,
                            register_upgraded(std::move(session.stream), stream_id, stop, proxy)});
}

}  // namespace

void start_tcp_connect(std::string host, std::uint16_t port, bool tls, std::string callback_id,
                       std::int32_t stream_id, StopFlag stop, EventProxy proxy) {
  run_in_background([=, host = std::move(host), callback_id = std::move(callback_id),
                     stop = std::move(stop), proxy = std::move(proxy)] {
    connect_stream(host, port, tls, callback_id, stream_id, stop, proxy);
  });
}

void start_tcp_write(std::string callback_id, std::int32_t stream_id, std::string data,
                     EventProxy proxy) {
  run_in_background([=, callback_id = std::move(callback_id), data = std::move(data),
                     proxy = std::move(proxy)] {
    write_stream(callback_id, stream_id, data, proxy);
  });
}

void close_tcp_stream(std::int32_t stream_id) {
  if (std::shared_ptr<Stream> writer = STREAM_WRITERS().take(stream_id)) writer->shut_down();
  shut_and_close(STREAM_SOCKETS().take(stream_id));
}

void start_tcp_upgrade(std::int32_t stream_id, std::string servername, std::string callback_id,
                       StopFlag stop, EventProxy proxy) {
  run_in_background([=, servername = std::move(servername), callback_id = std::move(callback_id),
                     stop = std::move(stop), proxy = std::move(proxy)] {
    upgrade_stream(stream_id, servername, callback_id, stop, proxy);
  });
}

void release_all_streams() {
  for (auto& [id, writer] : STREAM_WRITERS().take_all()) writer->shut_down();
  for (auto& [id, socket] : STREAM_SOCKETS().take_all()) shut_and_close(std::move(socket));
}

}  // namespace pavix
