#pragma once
// Events that background threads hand to the event loop. Each one becomes one
// call of a page function (see bridge/reply_scripts.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"

namespace pavix {

using Bytes = std::vector<std::uint8_t>;

struct UdpReceived {
  std::string listen_id;
  Bytes data;
  std::string host;
  std::uint16_t port = 0;
};
struct UdpListenReady {
  std::string callback_id;
  std::string listen_id;
  std::uint16_t port = 0;
};
struct CallFailed {
  std::string callback_id;
  std::string error;
};
struct UdpSendDone {
  std::string callback_id;
  std::optional<std::string> error;
};
struct UdpExchangeDone {
  std::string callback_id;
  Result<Bytes> reply;
};
// A fetch's outcome. A status of 400 or more carries both the error text and
// the response (status is then non-zero); other failures only the text.
struct HttpFetchDone {
  std::string callback_id;
  std::string status_text;
  std::string body;  // valid UTF-8: the body, invalid sequences replaced
  std::optional<std::string> error;
  std::map<std::string, std::string> headers;  // values that are valid UTF-8
  std::uint16_t status = 0;
  std::optional<std::string> body_bytes;  // the exact body, only when it is not valid UTF-8
  std::map<std::string, std::string> header_bytes;  // values that are not valid UTF-8
  std::string url;                                  // the final URL
  bool redirected = false;
  // The body goes to the page in parts, from the body table, while it may
  // still arrive (body and body_bytes are then empty); its length in bytes
  // when known ahead.
  bool body_held = false;
  std::optional<std::size_t> body_length = std::nullopt;
};
// One part of a held body as the page's read receives it (see HeldBody), or
// the error that ended its transfer.
struct HttpBodyPart {
  std::string callback_id;
  std::string data;
  std::optional<std::string> error;
};
struct TcpConnectDone {
  std::string callback_id;
  std::optional<std::string> error;
  std::optional<std::int32_t> stream_id;
};
struct TcpData {
  std::string data;  // valid UTF-8, or any bytes of a binary stream
  std::int32_t stream_id = 0;
  bool binary = false;
};
struct TcpClosed {
  std::int32_t stream_id = 0;
  bool had_error = false;
};
struct TcpError {
  std::string message;
  std::int32_t stream_id = 0;
};
struct TcpWriteDone {
  std::string callback_id;
  std::optional<std::string> error;
};
struct TcpUpgradeDone {
  std::string callback_id;
  std::optional<std::string> error;
};
struct ServiceMessage {
  std::string line;
};
// Standard output's reader is gone (service mode): nobody is left to answer.
struct OutputClosed {};
// Service mode: the caller's unread lines passed their bound (full), or are
// down to half of it again.
struct OutputFlow {
  bool full = false;
};

using AppEvent = std::variant<UdpReceived, UdpListenReady, CallFailed, UdpSendDone,
                              UdpExchangeDone, HttpFetchDone, HttpBodyPart, TcpConnectDone, TcpData,
                              TcpClosed, TcpError, TcpWriteDone, TcpUpgradeDone,
                              ServiceMessage, OutputClosed, OutputFlow>;

}  // namespace pavix
