// TCP streams against real peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/operations.hpp"
#include "bridge/stream.hpp"
#include "loopback.hpp"
#include "recording_sink.hpp"

namespace pavix {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::RecordingProxy;
using Events = std::vector<AppEvent>;

// The concatenated text of the stream's TcpData events.
std::string data_of(const Events& events, std::int32_t id) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* d = std::get_if<TcpData>(&e); d && d->stream_id == id) out += d->data;
  }
  return out;
}

template <class T>
std::vector<T> all_of(const Events& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const T* hit = std::get_if<T>(&e)) out.push_back(*hit);
  }
  return out;
}

bool has_closed(const Events& events, std::int32_t id) {
  for (const auto& c : all_of<TcpClosed>(events)) {
    if (c.stream_id == id) return true;
  }
  return false;
}

template <class Done>
std::optional<Done> wait_done(RecordingProxy& rp, const std::string& callback_id,
                              std::chrono::milliseconds timeout = 10s) {
  std::optional<Done> found;
  rp.sink->wait_for(
      [&](const Events& events) {
        for (const auto& d : all_of<Done>(events)) {
          if (d.callback_id == callback_id) found = d;
        }
        return found.has_value();
      },
      timeout);
  return found;
}

// A plain stream connected to a loopback peer, closed the way dispatch closes
// it (stop flag first) unless the test already did.
struct OpenStream {
  std::int32_t id = testing::next_stream_id();
  StopFlag stop = testing::make_stop();
  UniqueFd peer;

  void close() {
    stop->store(true);
    close_tcp_stream(id);
  }
  ~OpenStream() { close(); }
};

void open_stream(OpenStream& s, const LoopbackListener& listener, RecordingProxy& rp) {
  const std::string cb = "connect-" + std::to_string(s.id);
  start_tcp_connect("127.0.0.1", listener.port, false, cb, s.id, s.stop, rp.proxy);
  s.peer = listener.accept();
  ASSERT_TRUE(s.peer);
  auto done = wait_done<TcpConnectDone>(rp, cb);
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->error) << *done->error;
  ASSERT_EQ(done->stream_id, s.id);
}

std::optional<std::string> write_and_wait(RecordingProxy& rp, std::int32_t id,
                                          const std::string& data) {
  static std::atomic<int> count{0};
  const std::string cb = "write-" + std::to_string(++count);
  start_tcp_write(cb, id, data, rp.proxy);
  auto done = wait_done<TcpWriteDone>(rp, cb);
  if (!done) return "no answer";
  return done->error;
}

TEST(TcpStream, DeliversDataThenPeerClose) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream s;
  open_stream(s, listener, rp);

  ASSERT_TRUE(send_all(s.peer.get(), "hello", 5));
  s.peer.reset();
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return has_closed(e, s.id); }));

  Events events = rp.sink->events();
  EXPECT_EQ(data_of(events, s.id), "hello");
  auto closed = all_of<TcpClosed>(events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].had_error);
  EXPECT_TRUE(std::holds_alternative<TcpClosed>(events.back()));
  EXPECT_TRUE(all_of<TcpError>(events).empty());
}

TEST(TcpStream, PeerResetIsAnErrorThenClose) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream s;
  open_stream(s, listener, rp);

  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(s.peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  s.peer.reset();
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return has_closed(e, s.id); }));

  Events events = rp.sink->events();
  ASSERT_EQ(events.size(), 3u);  // connect done, error, close
  const auto* error = std::get_if<TcpError>(&events[1]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Connection reset by peer (os error 104)");
  EXPECT_EQ(error->stream_id, s.id);
  const auto* closed = std::get_if<TcpClosed>(&events[2]);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->had_error);
}

TEST(TcpStream, ConnectionRefusedCarriesSystemText) {
  // Bound but not listening: the system refuses connections to the port.
  UniqueFd bound = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(bind_socket(bound.get(), ipv4_address(INADDR_LOOPBACK, 0)));
  SocketAddress address;
  ASSERT_TRUE(local_address(bound.get(), address));

  RecordingProxy rp;
  const std::int32_t id = testing::next_stream_id();
  start_tcp_connect("127.0.0.1", address.port(), false, "refused", id, testing::make_stop(),
                    rp.proxy);
  auto done = wait_done<TcpConnectDone>(rp, "refused");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, "Connection refused (os error 111)");
  EXPECT_FALSE(done->stream_id);
  EXPECT_EQ(write_and_wait(rp, id, "x"), "Stream " + std::to_string(id) + " not found");
}

TEST(TcpStream, TextTravelsUnchangedBothWays) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},  // é is its two UTF-8 bytes on the wire
      {"quote' dq\" back\\slash\r\nend", "quote' dq\" back\\slash\r\nend"},
      {"\n", "\n"},
  };
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream s;
  open_stream(s, listener, rp);

  std::string received;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string bytes = c.bytes;
    EXPECT_EQ(write_and_wait(rp, s.id, c.text), std::nullopt);
    EXPECT_EQ(testing::read_bytes(s.peer.get(), bytes.size()), bytes);

    ASSERT_TRUE(send_all(s.peer.get(), bytes.data(), bytes.size()));
    received += c.text;
    ASSERT_TRUE(
        rp.sink->wait_for([&](const Events& e) { return data_of(e, s.id) == received; }));
  }
}

TEST(TcpStream, CharacterSplitAcrossReadsArrivesAsReplacements) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream s;
  open_stream(s, listener, rp);

  auto data_events = [&](const Events& e) {
    std::size_t n = 0;
    for (const auto& d : all_of<TcpData>(e)) n += d.stream_id == s.id;
    return n;
  };
  ASSERT_TRUE(send_all(s.peer.get(), "\xC3", 1));
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return data_events(e) == 1; }));
  ASSERT_TRUE(send_all(s.peer.get(), "\xA9", 1));
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return data_events(e) == 2; }));
  EXPECT_EQ(data_of(rp.sink->events(), s.id), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TcpStream, WriteToUnknownOrClosedStreamIsNotFound) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream s;
  open_stream(s, listener, rp);
  const std::int32_t never_issued = testing::next_stream_id();

  EXPECT_EQ(write_and_wait(rp, never_issued, "x"),
            "Stream " + std::to_string(never_issued) + " not found");
  EXPECT_EQ(write_and_wait(rp, -7, "x"), "Stream -7 not found");
  s.close();
  EXPECT_EQ(write_and_wait(rp, s.id, "x"), "Stream " + std::to_string(s.id) + " not found");
}

TEST(TcpStream, CloseEndsTheConnectionAndPostsNothing) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream s;
  open_stream(s, listener, rp);

  s.close();
  EXPECT_TRUE(testing::sees_end_of_stream(s.peer.get()));
  // Longer than a reader's poll interval: a reader that missed its stop flag
  // would have reported the close by now.
  EXPECT_FALSE(rp.sink->wait_for(
      [&](const Events& e) { return e.size() > 1; }, kReaderPollInterval * 2));
}

// Bytes waiting unread in the socket's receive queue.
int queued_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(TcpStream, WriteToPeerThatStopsReadingBlocksNothingElse) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream stalled, other;
  open_stream(stalled, listener, rp);
  open_stream(other, listener, rp);

  // Far more than loopback socket buffers hold, and the peer never reads.
  start_tcp_write("big", stalled.id, std::string(16 << 20, 'x'), rp.proxy);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queued_bytes(stalled.peer.get()) <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(queued_bytes(stalled.peer.get()), 0);

  EXPECT_EQ(write_and_wait(rp, other.id, "still moving"), std::nullopt);
  EXPECT_EQ(testing::read_bytes(other.peer.get(), 12), "still moving");
  ASSERT_FALSE(wait_done<TcpWriteDone>(rp, "big", 0ms)) << "the big write finished";

  const auto before = std::chrono::steady_clock::now();
  stalled.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);

  auto big = wait_done<TcpWriteDone>(rp, "big");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->error);
}

TEST(TcpStream, TeardownReleasesEveryStream) {
  LoopbackListener listener;
  RecordingProxy rp;
  OpenStream a, b;
  open_stream(a, listener, rp);
  open_stream(b, listener, rp);

  a.stop->store(true);
  b.stop->store(true);
  release_all_streams();

  EXPECT_TRUE(testing::sees_end_of_stream(a.peer.get()));
  EXPECT_TRUE(testing::sees_end_of_stream(b.peer.get()));
  EXPECT_EQ(write_and_wait(rp, a.id, "x"), "Stream " + std::to_string(a.id) + " not found");
  EXPECT_EQ(write_and_wait(rp, b.id, "x"), "Stream " + std::to_string(b.id) + " not found");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3", r},                            // cut short at the end
      {"\xA9", r},                            // lone continuation byte
      {"\xE2\x82", r},                        // one replacement for a cut prefix
      {"\xE2\x82" "A", r + "A"},              // the byte that breaks it is kept
      {"\xC0\xAF", r + r},                    // overlong
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xFF" "a\xFE", r + "a" + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes.data(), c.bytes.size()), c.text) << c.text;
  }
}

}  // namespace
}  // namespace pavix
