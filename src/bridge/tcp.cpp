// TCP streams: connect, write and STARTTLS upgrade, each on a worker.
#include "bridge/tcp.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "bridge/background.hpp"
#include "bridge/socket.hpp"
#include "bridge/stream.hpp"
#include "bridge/tls.hpp"

namespace pavix {

namespace {

// Tries every address the host resolves to, in order.
Result<UniqueFd> connect_any(const std::string& host, std::uint16_t port) {
  // AF_UNSPEC asks for both IPv4 and IPv6 addresses, so a host with both kinds gets each tried in
  // the resolver's order.
  auto resolved = resolve_host(host, port, AF_UNSPEC, SOCK_STREAM);
  if (!resolved) return fail(std::move(resolved).error());
  if (resolved->empty()) return fail("could not resolve to any addresses");
  // Only the last attempt's errno is reported. It is never left at 0, since an empty list returns
  // earlier.
  int last_error = 0;
  for (const SocketAddress& address : resolved.value()) {
    UniqueFd socket = open_socket(address.family(), SOCK_STREAM);
    if (socket && connect_socket(socket.get(), address)) return socket;
    // errno is read at once: it comes from open_socket (EMFILE when the reserve is reached) or
    // from connect_socket, whichever failed.
    last_error = errno;
  }
  return fail(os_error_text(last_error));
}

Result<void> open_stream(UniqueFd socket, const std::string& host, bool tls,
                         const std::string& callback_id, std::int32_t stream_id,
                         const std::shared_ptr<StreamLink>& link, const EventProxy& proxy) {
  // The success answer. The reader posts it before any data, so the page knows the stream before
  // its first TcpData.
  const TcpConnectDone connected{callback_id, std::nullopt, stream_id};
  if (!tls) {
    return link->start(link, std::make_shared<PlainStream>(std::move(socket)), stream_id, proxy,
                       connected);
  }
  // For TLS from the start, the resolved host name is the name the certificate is checked against.
  // The link's stop flag lets a close end the handshake early.
  auto session = open_tls_session(std::move(socket), host, link->stop());
  if (!session) return fail(std::move(session).error());
  return link->start(link, std::move(session).value(), stream_id, proxy, connected);
}

// A stream that opened is answered by its reader (StreamLink::start).
void connect_stream(const std::string& host, std::uint16_t port, bool tls,
                    const std::string& callback_id, std::int32_t stream_id,
                    const std::shared_ptr<StreamLink>& link, const EventProxy& proxy) {
  auto connected = connect_any(host, port);
  Result<void> opened = connected ? open_stream(std::move(connected).value(), host, tls,
                                                callback_id, stream_id, link, proxy)
                                  : fail(std::move(connected).error());
  // Only failures are answered here. Across both outcomes, each connect yields exactly one
  // TcpConnectDone.
  if (!opened) proxy.post(TcpConnectDone{callback_id, std::move(opened).error(), stream_id});
}

void write_stream(const std::string& callback_id, std::int32_t stream_id, const StreamLink& link,
                  const std::string& data, const EventProxy& proxy) {
  // No lock is held while writing: a peer that stops reading must not hold
  // up closes or writes to other streams.
  std::shared_ptr<Stream> stream = link.stream();
  // Null before the connection is up, during an upgrade, or after a close or a failed upgrade.
  // Each of these reads as an unknown stream.
  if (!stream) {
    proxy.post(TcpWriteDone{callback_id, stream_not_found(stream_id)});
    return;
  }
  // One answer per write, carrying either success or the write's error text. Writes on the same
  // stream never interleave.
  proxy.post(TcpWriteDone{callback_id, failure_text(stream->write_all(data))});
}

void upgrade_stream(std::int32_t stream_id, const std::shared_ptr<StreamLink>& link,
                    const std::string& server_name, const std::string& callback_id,
                    const EventProxy& proxy) {
  // Blocks until the reader has stopped. It fails when the link is closed, has no stream, or
  // another upgrade holds it.
  auto taken = link->hand_over(stream_id);
  if (!taken) {
    proxy.post(TcpUpgradeDone{callback_id, std::move(taken).error()});
    return;
  }
  // The handshake takes up to kHandshakeTimeLimit; a close meanwhile sets
  // the stop flag, which ends it at once.
  auto session = open_tls_session(std::move(taken).value(), server_name, link->stop());
  if (!session) {
    proxy.post(TcpUpgradeDone{callback_id, std::move(session).error()});
    return;
  }
  // The new reader posts the success answer before any decrypted data reaches the page.
  auto started = link->start(link, std::move(session).value(), stream_id, proxy,
                             TcpUpgradeDone{callback_id, std::nullopt});
  // start fails when the link was closed during the handshake; it then shuts the new session down
  // itself.
  if (!started) proxy.post(TcpUpgradeDone{callback_id, std::move(started).error()});
}

}  // namespace

void start_tcp_connect(std::string host, std::uint16_t port, bool tls, std::string callback_id,
                       std::int32_t stream_id, std::shared_ptr<StreamLink> link,
                       EventProxy proxy) {
  // The worker owns moved copies of the strings, link and proxy. The remaining scalars are copied
  // by [=].
  run_in_background([=, host = std::move(host), callback_id = std::move(callback_id),
                     link = std::move(link), proxy = std::move(proxy)] {
    connect_stream(host, port, tls, callback_id, stream_id, link, proxy);
  });
}

void start_tcp_write(std::string callback_id, std::int32_t stream_id,
                     std::shared_ptr<StreamLink> link, std::string data, EventProxy proxy) {
  run_in_background([=, callback_id = std::move(callback_id), link = std::move(link),
                     data = std::move(data), proxy = std::move(proxy)] {
    write_stream(callback_id, stream_id, *link, data, proxy);
  });
}

void start_tcp_upgrade(std::int32_t stream_id, std::shared_ptr<StreamLink> link,
                       std::string servername, std::string callback_id, EventProxy proxy) {
  run_in_background([=, link = std::move(link), servername = std::move(servername),
                     callback_id = std::move(callback_id), proxy = std::move(proxy)] {
    upgrade_stream(stream_id, link, servername, callback_id, proxy);
  });
}

}  // namespace pavix
