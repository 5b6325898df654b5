/*
 * Tests the UDP operations against real loopback sockets. udp_send decodes base64 data and sends
 * it. The start_ variants run the same work off the calling thread and post their answers to a
 * RecordingProxy sink, which each test waits on by callback id. An exchange sends one request and
 * returns the first reply. A listener posts a UdpReceived event for each datagram until its link
 * is closed, and a listener that fails is dropped from its ListenerTable. UdpPeer is the test's
 * end of each conversation.
 */
#include "bridge/udp.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "bridge/base64.hpp"
#include "bridge/operations.hpp"
#include "bridge/socket.hpp"
#include "recording_sink.hpp"

namespace pavix {
namespace {

using namespace std::chrono_literals;
using testing::RecordingProxy;

// A UDP socket on 127.0.0.1 with a port the system picked.
struct UdpPeer {
  // The member initializer runs before the constructor body, so the socket exists by the time bind
  // is attempted.
  UniqueFd fd = open_socket(AF_INET, SOCK_DGRAM);
  std::uint16_t port = 0;

  UdpPeer() {
    SocketAddress bound;
    // Binding port 0 lets the system pick a port. If the bind or the address lookup fails, port
    // stays 0, which every test asserts against.
    if (bind_socket(fd.get(), ipv4_address(INADDR_LOOPBACK, 0)) && local_address(fd.get(), bound)) {
      port = bound.port();
    }
  }

  // The next datagram and its sender, or nullopt when none came in time.
  std::optional<std::pair<std::string, SocketAddress>> receive(
      std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd.get(), POLLIN, 0};
    // poll returns 1 only when the socket is readable; a time-out gives 0 and a failure gives -1,
    // and both yield nullopt.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Every datagram these tests send is well under 2048 bytes.
    char buffer[2048];
    SocketAddress sender;
    const ssize_t n = receive_datagram(fd.get(), buffer, sizeof buffer, sender);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buffer, static_cast<std::size_t>(n)), sender};
  }

  bool send(std::string_view data, const SocketAddress& to) {
    // True only when the whole datagram went out in one send.
    return send_datagram(fd.get(), data.data(), data.size(), to) ==
           static_cast<ssize_t>(data.size());
  }
};


TEST(Udp, SendDeliversTheDecodedBytes) {
  UdpPeer peer;
  ASSERT_NE(peer.port, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // Base64 "AAEC" decodes to the three bytes 0, 1, 2, so a NUL must survive the trip.
    const UdpSendDone done = udp_send("1", host, peer.port, "AAEC");
    EXPECT_EQ(done.callback_id, "1");
    EXPECT_EQ(done.error, std::nullopt) << host;
    const auto got = peer.receive();
    ASSERT_TRUE(got) << host;
    EXPECT_EQ(got->first, std::string("\0\1\2", 3)) << host;
  }
}

// Sends to a dotted address go at once, all from one socket the thread
// keeps; a failed one leaves it fit for the next.
TEST(Udp, SendsAtOnceShareOneSocketThroughFailures) {
  UdpPeer peer;
  ASSERT_NE(peer.port, 0);
  RecordingProxy r;
  // 65508 bytes is one more than the largest IPv4 UDP payload (65535 minus 8 for the UDP header
  // and 20 for the IP header), so the system rejects the send.
  const std::string too_long = base64_encode(std::string(65508, 'x'));
  // "Zg=" is three characters with a single pad, which the decoder refuses.
  const std::pair<const char*, std::string> sends[] = {
      {"1", base64_encode(std::string_view("one"))}, {"2", too_long}, {"3", "Zg="},
      {"4", base64_encode(std::string_view("two"))}};
  // All four sends are started before any answer is awaited.
  for (const auto& [id, data] : sends) start_udp_send(id, "127.0.0.1", peer.port, data, r.proxy);

  const std::pair<const char*, std::optional<std::string>> answers[] = {
      {"1", std::nullopt}, {"2", "Message too long (os error 90)"}, {"3", "Invalid padding"},
      {"4", std::nullopt}};
  for (const auto& [id, error] : answers) {
    const auto done = r.sink->wait_for_answer<UdpSendDone>(id);
    ASSERT_TRUE(done) << id;
    EXPECT_EQ(done->error, error) << id;
  }
  // Only the two valid sends reach the wire. Equal source ports show that one socket carried both,
  // even across the failures in between.
  const auto first = peer.receive(), second = peer.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, "one");
  EXPECT_EQ(second->first, "two");
  EXPECT_EQ(first->second.port(), second->second.port());
}

std::string exchange_error(const UdpExchangeDone& done) {
  // Returns a placeholder when a reply arrived, so an unexpected success still fails the text
  // comparison readably.
  return done.reply ? "(a reply came)" : done.reply.error();
}

TEST(Udp, FailuresReadAsTheirTexts) {
  UdpPeer silent;
  ASSERT_NE(silent.port, 0);
  // Resolver errors are formatted like OS errors: the message text, then the EAI code in
  // parentheses.
  const auto ipv6_only = std::string(gai_strerror(EAI_ADDRFAMILY)) + " (os error " +
                         std::to_string(EAI_ADDRFAMILY) + ")";
  EXPECT_EQ(udp_send("1", "127.0.0.1", silent.port, "Zg=").error, "Invalid padding");
  // Symbol 42 is '*', the first character, which is not in the base64 alphabet.
  EXPECT_EQ(udp_broadcast("1", 9, "*").error, "Invalid symbol 42, offset 0.");
  EXPECT_EQ(udp_send("1", "::1", silent.port, "").error, ipv6_only);
  // Bad data is reported before the time-out is looked at.
  EXPECT_EQ(exchange_error(udp_exchange("2", "127.0.0.1", silent.port, "A", 0)),
            "Invalid input length: 1");
  // With valid (empty) data, a zero time-out is the first thing rejected.
  EXPECT_EQ(exchange_error(udp_exchange("2", "127.0.0.1", silent.port, "", 0)),
            "cannot set a 0 duration timeout");
  // The silent peer never replies, so the exchange runs out its time-out.
  EXPECT_EQ(exchange_error(udp_exchange("2", "127.0.0.1", silent.port, "", 30)),
            "Connection timed out (os error 110)");
}

TEST(Udp, ExchangeTakesTheFirstReplyFromAnySender) {
  UdpPeer server, other;
  ASSERT_NE(server.port, 0);
  RecordingProxy r;
  // The largest time-out a page can ask for still works.
  start_udp_send_receive("3", "127.0.0.1", server.port, base64_encode(std::string_view("ping")),
                         std::numeric_limits<std::uint64_t>::max(), r.proxy);
  const auto request = server.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->first, "ping");
  // The reply comes from a different socket than the one addressed; the exchange must still accept
  // it.
  ASSERT_TRUE(other.send("pong", request->second));

  const auto done = r.sink->wait_for_first<UdpExchangeDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->callback_id, "3");
  ASSERT_TRUE(done->reply) << done->reply.error();
  EXPECT_EQ(*done->reply, Bytes({'p', 'o', 'n', 'g'}));
}

TEST(Udp, ListenerDeliversDatagramsInOrderUntilStopped) {
  RecordingProxy r;
  const auto link = std::make_shared<ListenerLink>();
  const auto listeners = std::make_shared<ListenerTable>();
  // The listener's entry must already be in the table before it starts.
  listeners->put("L1", 1, link);
  start_udp_listener("4", 0, "L1", link, listeners, r.proxy);
  const auto ready = r.sink->wait_for_first<UdpListenReady>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->callback_id, "4");
  EXPECT_EQ(ready->listen_id, "L1");
  ASSERT_NE(ready->port, 0);

  UdpPeer sender;
  const SocketAddress listener = ipv4_address(INADDR_LOOPBACK, ready->port);
  ASSERT_TRUE(sender.send("first", listener));
  // An empty datagram must still arrive, as an empty UdpReceived.
  ASSERT_TRUE(sender.send("", listener));
  std::vector<UdpReceived> received;
  // wait_for re-runs the predicate over the whole event list, so the vector is rebuilt on each
  // call.
  ASSERT_TRUE(r.sink->wait_for([&](const std::vector<AppEvent>& events) {
    received.clear();
    for (const auto& e : events) {
      if (const auto* d = std::get_if<UdpReceived>(&e)) received.push_back(*d);
    }
    return received.size() == 2;
  }));
  EXPECT_EQ(received[0].data, Bytes({'f', 'i', 'r', 's', 't'}));
  EXPECT_TRUE(received[1].data.empty());
  for (const auto& d : received) {
    EXPECT_EQ(d.listen_id, "L1");
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, sender.port);
  }

  // Once stopped the listener closes its socket, so the port can be bound
  // again.
  link->close();
  // The socket closes on the listener's own thread, so the test retries every 20 ms for up to 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool port_free = false;
  while (!port_free && std::chrono::steady_clock::now() < deadline) {
    UniqueFd probe = open_socket(AF_INET, SOCK_DGRAM);
    // The bind succeeds only once the listener has released the port.
    port_free = bind_socket(probe.get(), ipv4_address(INADDR_ANY, ready->port));
    if (!port_free) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(port_free);
}

TEST(Udp, ListenerOnATakenPortFails) {
  UniqueFd taken = open_socket(AF_INET, SOCK_DGRAM);
  SocketAddress bound;
  // Holding the port on INADDR_ANY makes the listener's bind fail with EADDRINUSE.
  ASSERT_TRUE(bind_socket(taken.get(), ipv4_address(INADDR_ANY, 0)));
  ASSERT_TRUE(local_address(taken.get(), bound));

  // The failed listener's entry is gone by the time the page is told, not
  // left for the document's end; another listener's entry stays.
  RecordingProxy r;
  const auto listeners = std::make_shared<ListenerTable>();
  const auto link = std::make_shared<ListenerLink>();
  listeners->put("L2", 1, link);
  listeners->put("L3", 1, std::make_shared<ListenerLink>());
  start_udp_listener("5", bound.port(), "L2", link, listeners, r.proxy);
  const auto failed = r.sink->wait_for_first<CallFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->callback_id, "5");
  EXPECT_EQ(failed->error, os_error_text(EADDRINUSE));
  // A 0 ms wait checks that no ready event was already recorded.
  EXPECT_FALSE(r.sink->wait_for_first<UdpListenReady>(0ms));
  EXPECT_EQ(listeners->find("L2"), nullptr);
  EXPECT_NE(listeners->find("L3"), nullptr);
}

}  // namespace
}  // namespace pavix
