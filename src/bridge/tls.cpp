#include "bridge/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace pavix {

namespace {

// Stream threads are never joined, so one may still be freeing its session
// when the process exits. OpenSSL's exit handler would free the library's
// locks under it; without the handler they last until the process is gone.
// This runs before main, ahead of any other use of OpenSSL.
[[maybe_unused]] const bool kOpenSslKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One TLS record's worth of plaintext: writes go out in pieces of this size so
// the session lock is never held for a whole large write.
constexpr std::size_t kWriteChunk = 16384;

std::string last_openssl_reason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : fallback;
}

// The client context, made on first use so that the trust store is read after
// the process has set up its environment (SSL_CERT_FILE, SSL_CERT_DIR).
Result<SslCtxPtr> make_context() {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) ||
      !SSL_CTX_set_default_verify_paths(ctx.get())) {
    return fail(last_openssl_reason("TLS client setup failed"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Many servers drop the connection without a close_notify alert; that is
  // an ordinary end of stream, not a failed read.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A read that only handled a non-data record (a session ticket, say) then
  // returns at once instead of waiting for more while holding the session.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

const Result<SslCtxPtr>& tls_context() {
  static const Result<SslCtxPtr> context = make_context();
  return context;
}

// Without a name there is nothing to match the certificate against; accepting
// any trusted certificate would let any site stand in for the server.
int reject_unnamed_peer(int preverified, X509_STORE_CTX* store) {
  if (preverified && X509_STORE_CTX_get_error_depth(store) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return preverified;
}

bool is_ip_literal(const std::string& name) {
  unsigned char raw[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), raw) == 1 || inet_pton(AF_INET6, name.c_str(), raw) == 1;
}

bool set_peer_name(SSL* ssl, const std::string& server_name) {
  if (server_name.empty()) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, reject_unnamed_peer);
    return true;
  }
  if (is_ip_literal(server_name)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 &&
         SSL_set1_host(ssl, server_name.c_str()) == 1;
}

// The text of a failed SSL call. saved_errno is errno right after the call.
std::string failure_text(SSL* ssl, int ssl_error, int saved_errno) {
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) return X509_verify_cert_error_string(verified);
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    if (saved_errno != 0) return os_error_text(saved_errno);
    return "unexpected eof while reading";
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "unexpected eof while reading";
  return last_openssl_reason("TLS failure");
}

class TlsStream final : public Stream {
 public:
  TlsStream(UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}

  ReadOutcome read(char* buffer, std::size_t size, int wake_fd) override;
  Result<void> write_all(std::string_view data) override;
  void shut_down() override;

 private:
  ReadOutcome read_locked(char* buffer, std::size_t size);

  UniqueFd fd_;  // declared first: the session goes before its socket
  SslPtr ssl_;
  // Every SSL call holds session_mutex_; a write also holds write_mutex_ from
  // its first byte to its last so that writes never interleave.
  std::mutex session_mutex_;
  std::mutex write_mutex_;
};

// The peer is told the session ends on purpose (a close_notify); one that
// sees only the socket end takes the session as cut off. Only when no reader
// or writer is inside the session, and without waiting: a peer that reads
// nothing must not hold the close up.
void TlsStream::shut_down() {
  if (std::unique_lock lock(session_mutex_, std::try_to_lock); lock.owns_lock()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) == 0) {
      SSL_shutdown(ssl_.get());
    }
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
}

ReadOutcome TlsStream::read(char* buffer, std::size_t size, int wake_fd) {
  {
    std::lock_guard lock(session_mutex_);
    if (SSL_has_pending(ssl_.get())) return read_locked(buffer, size);
  }
  // Wait for bytes without the session lock, so that writers are not kept
  // out while the peer is quiet.
  if (auto instead = wait_for_data(fd_.get(), wake_fd)) return std::move(*instead);
  std::lock_guard lock(session_mutex_);
  return read_locked(buffer, size);
}

ReadOutcome TlsStream::read_locked(char* buffer, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
  int saved_errno = errno;
  if (rc == 1) return {ReadOutcome::Kind::data, n, {}};
  int err = SSL_get_error(ssl_.get(), rc);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      return {ReadOutcome::Kind::end_of_stream, 0, {}};
    // Only a non-data record was handled, or part of a record arrived and
    // the rest did not come within the socket's receive time-out; the next
    // read carries on.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return {ReadOutcome::Kind::timed_out, 0, {}};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_last_error() == 0 && is_timeout_error(saved_errno)) {
        return {ReadOutcome::Kind::timed_out, 0, {}};
      }
      [[fallthrough]];
    default:
      return {ReadOutcome::Kind::failed, 0, failure_text(ssl_.get(), err, saved_errno)};
  }
}

Result<void> TlsStream::write_all(std::string_view data) {
  std::lock_guard whole(write_mutex_);
  while (!data.empty()) {
    std::lock_guard lock(session_mutex_);
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_.get(), data.data(), std::min(data.size(), kWriteChunk), &written);
    int saved_errno = errno;
    if (rc != 1) {
      int err = SSL_get_error(ssl_.get(), rc);
      // The session had to read first (renegotiation) and the socket's
      // receive time-out cut that short: try the same bytes again.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      return fail(failure_text(ssl_.get(), err, saved_errno));
    }
    data.remove_prefix(written);
  }
  return {};
}

// SSL_connect until it succeeds or fails for good. The socket's receive
// time-out makes every wait for the server come back here, where the stop
// flag and the time limit are looked at.
Result<void> run_handshake(SSL* ssl, const StopFlag& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeLimit;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl);
    int saved_errno = errno;
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    bool waiting = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
                   (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 &&
                    is_timeout_error(saved_errno));
    if (!waiting) return fail(failure_text(ssl, err, saved_errno));
    if ((stop && stop->load()) || std::chrono::steady_clock::now() >= deadline) {
      return fail(kHandshakeInterrupted);
    }
  }
}

// "host:port" as the page named the host (the peer's address when it named
// none), so that a failure says which of several servers it concerns.
std::string peer_text(int fd, const std::string& server_name) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  std::string host = server_name;
  std::string port;
  char ip[INET6_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
      port = std::to_string(ntohs(v4->sin_port));
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
      port = std::to_string(ntohs(v6->sin6_port));
    }
  }
  if (host.empty()) host = ip;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return port.empty() ? host : host + ":" + port;
}

// A failed handshake named as one, with the server it was with and, for an
// unknown issuer, where trusted certificates come from.
std::string handshake_failure(SSL* ssl, int fd, const std::string& server_name, std::string reason) {
  return "TLS with " + peer_text(fd, server_name) + ": " + reason +
         unknown_issuer_hint(SSL_get_verify_result(ssl));
}

}  // namespace

// Verification failures that mean the chain does not lead to a trusted
// certificate: a private authority the process was not told about.
std::string unknown_issuer_hint(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return " (the issuer is not trusted: pavix trusts the system's certificates, or those that "
             "SSL_CERT_FILE and SSL_CERT_DIR name)";
    default:
      return {};
  }
}

Result<std::shared_ptr<Stream>> open_tls_session(UniqueFd socket, const std::string& server_name,
                                                 const StopFlag& stop) {
  const Result<SslCtxPtr>& context = tls_context();
  if (!context) return fail(context.error());
  ERR_clear_error();
  SslPtr ssl(SSL_new(context->get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1 || !set_peer_name(ssl.get(), server_name)) {
    return fail(last_openssl_reason("TLS session setup failed"));
  }
  // Failure is harmless: reads would then block until data or the peer's close.
  set_receive_timeout(socket.get(), kHandshakePollInterval);
  auto handshake = run_handshake(ssl.get(), stop);
  if (!handshake && handshake.error() != kHandshakeInterrupted) {
    return fail(handshake_failure(ssl.get(), socket.get(), server_name, std::move(handshake).error()));
  }
  if (!handshake) return fail(std::move(handshake).error());
  return std::make_shared<TlsStream>(std::move(socket), std::move(ssl));
}

}  // namespace pavix
