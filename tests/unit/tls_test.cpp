// TLS streams against a real OpenSSL server on 127.0.0.1, with a certificate
// authority made for the test run and trusted through SSL_CERT_DIR.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/operations.hpp"
#include "bridge/tls.hpp"
#include "loopback.hpp"
#include "recording_sink.hpp"

namespace pavix {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::RecordingProxy;
using Events = std::vector<AppEvent>;

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL_free>>;

struct Identity {
  KeyPtr key;
  CertPtr cert;
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_TRUE(ext);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn, signed by issuer (or by itself when issuer is null).
Identity make_identity(const char* cn, const Identity* issuer, bool ca) {
  Identity out{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
  X509* cert = out.cert.get();
  static std::atomic<long> serial{1};
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509_set_pubkey(cert, out.key.get());
  if (ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// The test run's certificates. The authority is placed in a hashed
// certificate folder named by SSL_CERT_DIR, which the client context reads
// when it is first made; this must happen before the first handshake.
struct TestPki {
  Identity authority = make_identity("pavix test authority", nullptr, true);
  Identity server = make_identity("localhost", &authority, false);
  Identity self_signed = make_identity("localhost", nullptr, false);
  std::filesystem::path folder;

  TestPki() {
    char pattern[] = "/tmp/pavix-tls-XXXXXX";
    folder = ::mkdtemp(pattern);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(authority.cert.get()), nullptr,
                                    nullptr, nullptr));
    FILE* file = std::fopen((folder / name).c_str(), "w");
    PEM_write_X509(file, authority.cert.get());
    std::fclose(file);
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
  }
  ~TestPki() { std::filesystem::remove_all(folder); }
};

const TestPki& pki() {
  static TestPki instance;
  return instance;
}

// A one-connection server on loopback. Every wait inside it is bounded and
// checks done_, so the destructor's join never hangs.
class TestServer {
 public:
  enum class Mode { tls_echo, starttls_echo, plain_text, stall_handshake };

  TestServer(Mode mode, const Identity& identity) : mode_(mode) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), identity.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get());
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer() {
    done_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

  // True once the client's first handshake bytes reached the server.
  bool wait_client_hello() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return hello_seen_; });
  }
  // Whether the echoed session ended with the client's close_notify (a
  // closed session), not with the socket's end alone (a cut one).
  std::optional<bool> wait_session_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return closed_cleanly_.has_value(); });
    return closed_cleanly_;
  }

 private:
  // One receive; 0 when the time-out passed, -1 at end of stream or failure.
  ssize_t receive(int fd, char* buffer, std::size_t size) {
    while (!done_) {
      ssize_t n = receive_some(fd, buffer, size);
      if (n > 0) return n;
      if (n == 0 || !is_timeout_error(errno)) return -1;
    }
    return -1;
  }

  bool read_until(int fd, const std::string& marker) {
    std::string seen;
    char buffer[512];
    while (seen.find(marker) == std::string::npos) {
      ssize_t n = receive(fd, buffer, sizeof buffer);
      if (n < 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Retries a blocking SSL call that the socket's time-out interrupted.
  template <class Call>
  bool ssl_retry(SSL* ssl, Call call) {
    while (!done_) {
      int rc = call();
      if (rc == 1) return true;
      if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return false;
    }
    return false;
  }

  void echo_tls(int fd) {
    SslPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd);
    if (!ssl_retry(ssl.get(), [&] { return SSL_accept(ssl.get()); })) return;
    char buffer[4096];
    std::size_t n = 0;
    while (ssl_retry(ssl.get(), [&] { return SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n); })) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl.get(), buffer, n, &written) != 1) return;
    }
    {
      std::lock_guard lock(mutex_);
      closed_cleanly_ = (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    changed_.notify_all();
  }

  void run() {
    UniqueFd conn;
    while (!done_ && !conn) conn = listener_.accept(100ms);
    if (!conn) return;
    set_receive_timeout(conn.get(), 50ms);
    const int fd = conn.get();
    char buffer[512];
    switch (mode_) {
      case Mode::tls_echo:
        echo_tls(fd);
        break;
      case Mode::starttls_echo:
        send_all(fd, "220 ready\r\n", 11);
        if (!read_until(fd, "STARTTLS\r\n")) return;
        send_all(fd, "220 go ahead\r\n", 14);
        echo_tls(fd);
        break;
      case Mode::plain_text:
        send_all(fd, "220 plain text only\r\n", 21);
        while (receive(fd, buffer, sizeof buffer) > 0) {
        }
        break;
      case Mode::stall_handshake:
        if (receive(fd, buffer, sizeof buffer) <= 0) return;
        {
          std::lock_guard lock(mutex_);
          hello_seen_ = true;
        }
        changed_.notify_all();
        while (receive(fd, buffer, sizeof buffer) > 0) {
        }
        break;
    }
  }

  Mode mode_;
  LoopbackListener listener_;
  CtxPtr ctx_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hello_seen_ = false;
  std::optional<bool> closed_cleanly_;
  std::thread thread_;
};

std::string not_found(std::int32_t id) { return "Stream " + std::to_string(id) + " not found"; }
std::string verify_text(long code) { return X509_verify_cert_error_string(code); }

// A failed handshake's text: TLS, the server as host:port, the reason.
std::string tls_failure(const std::string& host, std::uint16_t port, const std::string& reason) {
  return "TLS with " + host + ":" + std::to_string(port) + ": " + reason;
}

class TlsStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki(); }

  ~TlsStream() override {
    link->close();
  }

  // The connect call's answer: the stream id or the error text.
  TcpConnectDone connect(std::uint16_t port, bool tls, const std::string& host = "localhost") {
    start_tcp_connect(host, port, tls, "connect", id, link, rp.proxy);
    auto done = rp.sink->wait_for_answer<TcpConnectDone>("connect");
    return done ? *done : TcpConnectDone{"connect", "no answer", std::nullopt};
  }

  std::optional<std::string> write(const std::string& data) {
    const std::string cb = "write-" + std::to_string(++calls);
    start_tcp_write(cb, id, link, data, rp.proxy);
    auto done = rp.sink->wait_for_answer<TcpWriteDone>(cb);
    return done ? done->error : "no answer";
  }

  // Does what dispatch does for tcp-upgrade-tls, then waits for the answer.
  std::optional<std::string> upgrade(const std::string& server_name) {
    const std::string cb = "upgrade-" + std::to_string(++calls);
    start_tcp_upgrade(id, link, server_name, cb, rp.proxy);
    auto done = rp.sink->wait_for_answer<TcpUpgradeDone>(cb);
    return done ? done->error : "no answer";
  }

  bool receives(const std::string& text) {
    return rp.sink->wait_for([&](const Events& e) {
      return testing::stream_text(e, id).find(text) != std::string::npos;
    });
  }

  RecordingProxy rp;
  std::int32_t id = testing::next_stream_id();
  std::shared_ptr<StreamLink> link = std::make_shared<StreamLink>();
  int calls = 0;
};

TEST_F(TlsStream, ConnectVerifiesTheServerAndEchoes) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TestServer server(TestServer::Mode::tls_echo, pki().server);
    TcpConnectDone done = connect(server.port(), true, host);
    ASSERT_FALSE(done.error) << *done.error;
    EXPECT_EQ(done.stream_id, id);
    EXPECT_EQ(write("caf\xC3\xA9 'q' \\ \r\n"), std::nullopt);
    EXPECT_TRUE(receives("caf\xC3\xA9 'q' \\ \r\n"));

    link->close();
    EXPECT_EQ(write("x"), not_found(id));
    id = testing::next_stream_id();
    link = std::make_shared<StreamLink>();
    rp = RecordingProxy();
  }
}

// A peer that sees the socket end without a close_notify takes the session
// as cut off (mail servers log it as an error).
TEST_F(TlsStream, CloseEndsTheSessionWithACloseNotify) {
  TestServer server(TestServer::Mode::tls_echo, pki().server);
  TcpConnectDone done = connect(server.port(), true, "localhost");
  ASSERT_FALSE(done.error) << *done.error;
  EXPECT_EQ(write("x"), std::nullopt);
  EXPECT_TRUE(receives("x"));
  link->close();
  EXPECT_EQ(server.wait_session_end(), std::optional<bool>(true));
}

TEST_F(TlsStream, ReadsAndWritesShareTheSessionWithoutStalling) {
  // The server echoes while the write is still going on, so the write only
  // completes if the reader keeps draining the same session meanwhile.
  TestServer server(TestServer::Mode::tls_echo, pki().server);
  rp.sink->on_post = [link = link](const AppEvent& event) {
    if (const auto* data = std::get_if<TcpData>(&event)) link->backlog().taken(data->data.size());
  };
  ASSERT_FALSE(connect(server.port(), true).error);
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(write(text), std::nullopt);
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& events) {
    std::size_t size = 0;
    for (const auto& d : testing::all_of<TcpData>(events)) size += d.data.size();
    return size >= text.size();
  }));
  EXPECT_EQ(testing::stream_text(rp.sink->events(), id), text);
}

TEST_F(TlsStream, SelfSignedServerIsRejectedWithTheVerificationText) {
  TestServer server(TestServer::Mode::tls_echo, pki().self_signed);
  TcpConnectDone done = connect(server.port(), true);
  // An unknown issuer also says where trusted certificates come from.
  EXPECT_EQ(done.error, tls_failure("localhost", server.port(),
                                    verify_text(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) +
                                        unknown_issuer_hint(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)));
  EXPECT_NE(done.error.value_or("").find("SSL_CERT_FILE and SSL_CERT_DIR"), std::string::npos);
  EXPECT_EQ(write("x"), not_found(id));
}

TEST_F(TlsStream, PlainServerIsRejectedWithTheTlsText) {
  TestServer server(TestServer::Mode::plain_text, pki().server);
  TcpConnectDone done = connect(server.port(), true);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(*done.error, tls_failure("localhost", server.port(), "wrong version number"));
}

TEST_F(TlsStream, StartTlsContinuesUnderTheSameId) {
  TestServer server(TestServer::Mode::starttls_echo, pki().server);
  ASSERT_FALSE(connect(server.port(), false).error);
  ASSERT_TRUE(receives("220 ready\r\n"));
  ASSERT_EQ(write("STARTTLS\r\n"), std::nullopt);
  ASSERT_TRUE(receives("220 go ahead\r\n"));

  EXPECT_EQ(upgrade("localhost"), std::nullopt);
  EXPECT_EQ(write("over tls\n"), std::nullopt);
  EXPECT_TRUE(receives("over tls\n"));

  // Already TLS: no plain socket left, and the stream is gone afterwards.
  EXPECT_EQ(upgrade("localhost"), "No TCP stream available for upgrade");
  EXPECT_EQ(write("x"), not_found(id));
}

// A stream the page paused has, once it has read what came, a reader waiting
// on the page rather than on its socket: the upgrade still takes the socket
// over, and the new session reads again once resumed.
TEST_F(TlsStream, StartTlsOfAPausedStreamGoesOn) {
  TestServer server(TestServer::Mode::starttls_echo, pki().server);
  ASSERT_FALSE(connect(server.port(), false).error);
  ASSERT_TRUE(receives("220 ready\r\n"));
  link->backlog().set_paused(true);
  ASSERT_EQ(write("STARTTLS\r\n"), std::nullopt);
  // Read while the pause was on its way; after it the reader waits.
  ASSERT_TRUE(receives("220 go ahead\r\n"));

  EXPECT_EQ(upgrade("localhost"), std::nullopt);
  link->backlog().set_paused(false);
  EXPECT_EQ(write("over tls\n"), std::nullopt);
  EXPECT_TRUE(receives("over tls\n"));
}

TEST_F(TlsStream, UpgradeChecksTheServerName) {
  // An empty name matches no certificate rather than any; the failure then
  // names the server by its address.
  for (const char* name : {"other.test", ""}) {
    SCOPED_TRACE(name);
    const std::string shown = *name ? name : "127.0.0.1";
    TestServer server(TestServer::Mode::starttls_echo, pki().server);
    ASSERT_FALSE(connect(server.port(), false).error);
    ASSERT_EQ(write("STARTTLS\r\n"), std::nullopt);
    ASSERT_TRUE(receives("220 go ahead\r\n"));

    EXPECT_EQ(upgrade(name),
              tls_failure(shown, server.port(), verify_text(X509_V_ERR_HOSTNAME_MISMATCH)));
    EXPECT_EQ(write("x"), not_found(id));
    id = testing::next_stream_id();
    rp = RecordingProxy();
  }
}

TEST_F(TlsStream, UpgradeOfUnknownStreamIsNotFound) {
  EXPECT_EQ(upgrade("localhost"), not_found(id));
}

TEST_F(TlsStream, CloseDuringStalledUpgradeReturnsAtOnceAndEndsIt) {
  TestServer server(TestServer::Mode::stall_handshake, pki().server);
  ASSERT_FALSE(connect(server.port(), false).error);
  start_tcp_upgrade(id, link, "localhost", "upgrade", rp.proxy);
  ASSERT_TRUE(server.wait_client_hello());

  // Not waiting for the handshake's time limit: how fast it returns is a
  // figure for the benchmarks, not for a test that also runs under the
  // thread sanitizer on two cores.
  const auto before = std::chrono::steady_clock::now();
  link->close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kHandshakeTimeLimit / 2);

  auto done = rp.sink->wait_for_answer<TcpUpgradeDone>("upgrade", 2s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kHandshakeInterrupted);
  EXPECT_EQ(write("x"), not_found(id));
}

TEST_F(TlsStream, StoppedHandshakeAtConnectIsInterrupted) {
  TestServer server(TestServer::Mode::stall_handshake, pki().server);
  start_tcp_connect("localhost", server.port(), true, "connect", id, link, rp.proxy);
  ASSERT_TRUE(server.wait_client_hello());
  link->close();  // as teardown does
  auto done = rp.sink->wait_for_answer<TcpConnectDone>("connect", 2s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, kHandshakeInterrupted);
}

}  // namespace
}  // namespace pavix
