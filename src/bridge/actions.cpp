#include "bridge/actions.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "bridge/action_params.hpp"
#include "bridge/base64.hpp"
#include "bridge/call_outcome.hpp"
#include "bridge/operations.hpp"
#include "bridge/stream.hpp"

namespace pavix {

using nlohmann::json;

namespace {

// The call is answered with `error` instead of being started.
void reject(const json& msg, NetworkContext& ctx, std::string error) {
  ctx.proxy.post(CallFailed{param_text(msg, "_cbid"), std::move(error)});
}

// The parameter read, or nothing once the call has been rejected for it.
template <class T>
std::optional<T> value_or_reject_call(Result<T> read, const json& msg, NetworkContext& ctx) {
  if (!read) {
    reject(msg, ctx, std::move(read).error());
    return std::nullopt;
  }
  return std::move(read).value();
}

std::optional<std::uint16_t> port_or_reject(const json& msg, NetworkContext& ctx) {
  return value_or_reject_call(param_port(msg, "port"), msg, ctx);
}

// The stream the call names, when the calling document opened it.
std::shared_ptr<StreamLink> stream_or_reject(const json& msg, NetworkContext& ctx,
                                             std::int32_t& id) {
  auto issued = value_or_reject_call(
      param_stream_id(msg, "streamId", ctx.resources.streams_issued), msg, ctx);
  if (!issued) return nullptr;
  id = *issued;
  auto link = ctx.resources.streams->find(id, ctx.document);
  if (!link) reject(msg, ctx, stream_not_found(id));
  return link;
}

void do_udp_listen(const json& msg, NetworkContext& ctx) {
  auto port = port_or_reject(msg, ctx);
  if (!port) return;
  std::string listen_id = "L" + std::to_string(++ctx.resources.listeners_issued);
  auto link = std::make_shared<ListenerLink>();
  ctx.resources.listeners->put(listen_id, ctx.document, link);
  start_udp_listener(param_text(msg, "_cbid"), *port, listen_id, std::move(link),
                     ctx.resources.listeners, ctx.proxy);
}

void do_udp_close_listen(const json& msg, NetworkContext& ctx) {
  const json* id = param_member(msg, "listenId");
  if (!id || !id->is_string()) return;
  if (auto link = ctx.resources.listeners->take(id->get<std::string>(), ctx.document)) {
    link->close();
  }
}

void do_tcp_connect(const json& msg, NetworkContext& ctx) {
  auto port = port_or_reject(msg, ctx);
  if (!port) return;
  auto stream_id = static_cast<std::int32_t>(++ctx.resources.streams_issued);
  auto link = std::make_shared<StreamLink>(param_bool(msg, "binary").value_or(false));
  ctx.resources.streams->put(stream_id, ctx.document, link);
  start_tcp_connect(param_text(msg, "host"), *port, param_bool(msg, "tls").value_or(false),
                    param_text(msg, "_cbid"), stream_id, std::move(link), ctx.proxy);
}

// The bytes to write: the text of `data`, or what `dataBase64` encodes (the
// page sends bytes that way); nothing once the call has been rejected.
std::optional<std::string> write_data_or_reject(const json& msg, NetworkContext& ctx) {
  const json* encoded = param_member(msg, "dataBase64");
  if (!encoded) return param_text(msg, "data");
  if (!encoded->is_string()) {
    reject(msg, ctx, "tcp.write: dataBase64 must be a string");
    return std::nullopt;
  }
  auto bytes = value_or_reject_call(base64_decode(encoded->get<std::string>()), msg, ctx);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void do_tcp_write(const json& msg, NetworkContext& ctx) {
  std::int32_t id = 0;
  auto link = stream_or_reject(msg, ctx, id);
  if (!link) return;
  if (auto data = write_data_or_reject(msg, ctx)) {
    start_tcp_write(param_text(msg, "_cbid"), id, std::move(link), std::move(*data), ctx.proxy);
  }
}

void do_tcp_close(const json& msg, NetworkContext& ctx) {
  auto issued = param_stream_id(msg, "streamId", ctx.resources.streams_issued);
  if (!issued) return;  // nothing to close, no reply
  if (auto link = ctx.resources.streams->take(issued.value(), ctx.document)) {
    link->close();
  }
}

// A paused stream is not read: the peer is held back by TCP itself. What was
// read before goes on to the page.
void set_tcp_paused(const json& msg, NetworkContext& ctx, bool paused) {
  auto issued = param_stream_id(msg, "streamId", ctx.resources.streams_issued);
  if (!issued) return;
  if (auto link = ctx.resources.streams->find(issued.value(), ctx.document)) {
    link->backlog().set_paused(paused);
  }
}

void do_tcp_upgrade(const json& msg, NetworkContext& ctx) {
  std::int32_t id = 0;
  if (auto link = stream_or_reject(msg, ctx, id)) {
    start_tcp_upgrade(id, std::move(link), param_text(msg, "servername"),
                      param_text(msg, "_cbid"), ctx.proxy);
  }
}

// A caller that says it reads large bodies in parts ("parts": "1", as the
// page API does) gets them so; any other gets every body in the answer.
// Cookies go along only with fetch's own word for it.
void do_http_fetch(const json& msg, NetworkContext& ctx) {
  const std::string id = param_text(msg, "_cbid");
  if (ctx.resources.fetches->find(id) || ctx.resources.bodies->find(id)) {
    reject(msg, ctx, std::string(kCallIdInUse));
    return;
  }
  FetchOptions options;
  if (param_text(msg, "parts") == "1") options.bodies = ctx.resources.bodies;
  options.credentials = param_text(msg, "credentials") == "include";
  start_http_fetch(id, param_text(msg, "url"),
                   param_text(msg, "method", "GET"), param_text(msg, "headers", "{}"),
                   param_text(msg, "body"), ctx.document, ctx.resources.fetches,
                   std::move(options), ctx.proxy);
}

// Also lets go of a body the page no longer reads.
void do_http_abort(const json& msg, NetworkContext& ctx) {
  const std::string call = param_text(msg, "callId");
  if (auto abort = ctx.resources.fetches->find(call, ctx.document)) abort->abort();
  ctx.resources.bodies->take(call, ctx.document);
}

void do_http_body(const json& msg, NetworkContext& ctx) {
  const std::string call = param_text(msg, "callId");
  auto held = ctx.resources.bodies->find(call, ctx.document);
  if (!held) {
    reject(msg, ctx, "no body is waiting for the call " + call);
    return;
  }
  HeldBody::Read read = held->read(param_text(msg, "_cbid"));
  if (read.wake_transfer) {
    if (auto transfer = ctx.resources.fetches->find(call, ctx.document)) transfer->wake();
  }
  if (held->finished()) ctx.resources.bodies->erase_if(call, held);
  // None yet: the transfer answers once more of the body has come.
  if (read.answer) ctx.proxy.post(std::move(*read.answer));
}

using Handler = std::function<void(const json&, NetworkContext&)>;

struct NetworkCall {
  Handler start;
  // Whether the call keeps its message's reply for its answer.
  bool keeps_reply = false;
};

// A call answered by Event keeps its message's reply, unless that answer
// must stay in order with stream events and so goes by script (see
// kAnswerInOrder). A call that answers nothing keeps none.
template <class Event>
constexpr bool kAnsweredBy = !kAnswerInOrder<Event>;
constexpr bool kAnswersNothing = false;

const std::unordered_map<std::string_view, NetworkCall>& network_table() {
  static const std::unordered_map<std::string_view, NetworkCall> table{
      {"udp-send",
       {[](const json& m, NetworkContext& c) {
          if (auto port = port_or_reject(m, c)) {
            start_udp_send(param_text(m, "_cbid"), param_text(m, "host"), *port,
                           param_text(m, "data"), c.proxy);
          }
        },
        kAnsweredBy<UdpSendDone>}},
      {"udp-broadcast",
       {[](const json& m, NetworkContext& c) {
          if (auto port = port_or_reject(m, c)) {
            start_udp_broadcast(param_text(m, "_cbid"), *port, param_text(m, "data"), c.proxy);
          }
        },
        kAnsweredBy<UdpSendDone>}},
      {"udp-listen", {do_udp_listen, kAnsweredBy<UdpListenReady>}},
      {"udp-close-listen", {do_udp_close_listen, kAnswersNothing}},
      {"udp-send-receive",
       {[](const json& m, NetworkContext& c) {
          if (auto port = port_or_reject(m, c)) {
            start_udp_send_receive(param_text(m, "_cbid"), param_text(m, "host"), *port,
                                   param_text(m, "data"), param_millis(m, "timeoutMs"), c.proxy);
          }
        },
        kAnsweredBy<UdpExchangeDone>}},
      {"tcp-connect", {do_tcp_connect, kAnsweredBy<TcpConnectDone>}},
      {"tcp-write", {do_tcp_write, kAnsweredBy<TcpWriteDone>}},
      {"tcp-close", {do_tcp_close, kAnswersNothing}},
      {"tcp-pause",
       {[](const json& m, NetworkContext& c) { set_tcp_paused(m, c, true); }, kAnswersNothing}},
      {"tcp-resume",
       {[](const json& m, NetworkContext& c) { set_tcp_paused(m, c, false); }, kAnswersNothing}},
      {"tcp-upgrade-tls", {do_tcp_upgrade, kAnsweredBy<TcpUpgradeDone>}},
      {"http-fetch", {do_http_fetch, kAnsweredBy<HttpFetchDone>}},
      {"http-abort", {do_http_abort, kAnswersNothing}},
      {"http-body", {do_http_body, kAnsweredBy<HttpBodyPart>}},
  };
  return table;
}

}  // namespace

bool run_network_action(const std::string& action, const json& msg, NetworkContext& ctx) {
  const auto& table = network_table();
  auto it = table.find(action);
  if (it == table.end()) return false;
  it->second.start(msg, ctx);
  return true;
}

bool answered_by_message_reply(std::string_view action) {
  const auto& table = network_table();
  auto it = table.find(action);
  return it != table.end() && it->second.keeps_reply;
}

void end_resources(PageResources& resources, DocumentId keep) {
  for (auto& link : resources.streams->take_all_but(keep)) link->close();
  for (auto& link : resources.listeners->take_all_but(keep)) link->close();
  for (auto& abort : resources.fetches->take_all_but(keep)) abort->abort();
  // After the fetches: one that finishes meanwhile sees its abort and takes
  // its own body out (start_http_fetch).
  resources.bodies->take_all_but(keep);
}

}  // namespace pavix
