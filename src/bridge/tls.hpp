#pragma once
// TLS client sessions over connected TCP sockets (OpenSSL): TLS 1.2 and 1.3,
// server name indication, the chain checked against the system's trusted
// roots (which OpenSSL lets SSL_CERT_FILE / SSL_CERT_DIR replace) and the
// certificate matched to the server name. No client certificate.
#include <chrono>
#include <memory>
#include <string>

#include "bridge/stop_flag.hpp"
#include "bridge/socket.hpp"
#include "bridge/stream.hpp"

namespace pavix {

// A handshake gives up when no progress is made for this long, or as soon as
// the stream's stop flag is set (closing or teardown). Shorter than the page
// API's time-out for a call, so that the page learns why a stalled
// handshake failed rather than only that its call timed out.
inline constexpr std::chrono::seconds kHandshakeTimeLimit{20};
// How often a handshake waiting for the server looks at the stop flag. The
// session keeps it as its socket's receive time-out, so a record that
// arrives in parts never holds its reader for longer.
inline constexpr std::chrono::milliseconds kHandshakePollInterval{200};

// Text of a handshake that could not finish in time or was stopped.
inline constexpr const char* kHandshakeInterrupted = "the handshake process was interrupted";

// What follows the text of a failed certificate check (an OpenSSL verify
// result): for an issuer that is not trusted, where trusted certificates
// come from; nothing for any other result.
std::string unknown_issuer_hint(long verify_result);

// Runs the client handshake over socket with server_name: the session,
// shared by reader and writers. On failure the socket is closed. A numeric
// server name is checked against
// the certificate's IP addresses and not sent as SNI; an empty one matches
// no certificate.
Result<std::shared_ptr<Stream>> open_tls_session(UniqueFd socket, const std::string& server_name,
                                                 const StopFlag& stop);

}  // namespace pavix
