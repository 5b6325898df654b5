// TCP streams against real peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/operations.hpp"
#include "base/unicode_text.hpp"
#include "bridge/resources.hpp"
#include "bridge/stream.hpp"
#include "loopback.hpp"
#include "recording_sink.hpp"

namespace pavix {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::RecordingProxy;
using testing::all_of;
using testing::stream_text;
using Events = std::vector<AppEvent>;

bool has_closed(const Events& events, std::int32_t id) {
  for (const auto& c : all_of<TcpClosed>(events)) {
    if (c.stream_id == id) return true;
  }
  return false;
}

// A plain stream connected to a loopback peer, closed the way dispatch closes
// it unless the test already did.
struct OpenStream {
  std::int32_t id = testing::next_stream_id();
  std::shared_ptr<StreamLink> link = std::make_shared<StreamLink>();
  UniqueFd peer;

  void close() { link->close(); }
  ~OpenStream() { close(); }
};

class TcpStream : public ::testing::Test {
 protected:
  void open_stream(OpenStream& s);
  std::optional<std::string> write_and_wait(const OpenStream& s, const std::string& data);
  void reader_waits_for_the_page(OpenStream& s);

  LoopbackListener listener;
  RecordingProxy rp;
  int calls = 0;
};

void TcpStream::open_stream(OpenStream& s) {
  const std::string cb = "connect-" + std::to_string(s.id);
  start_tcp_connect("127.0.0.1", listener.port, false, cb, s.id, s.link, rp.proxy);
  s.peer = listener.accept();
  ASSERT_TRUE(s.peer);
  auto done = rp.sink->wait_for_answer<TcpConnectDone>(cb);
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->error) << *done->error;
  ASSERT_EQ(done->stream_id, s.id);
}

std::optional<std::string> TcpStream::write_and_wait(const OpenStream& s,
                                                     const std::string& data) {
  const std::string cb = "write-" + std::to_string(++calls);
  start_tcp_write(cb, s.id, s.link, data, rp.proxy);
  auto done = rp.sink->wait_for_answer<TcpWriteDone>(cb);
  if (!done) return "no answer";
  return done->error;
}

TEST_F(TcpStream, DeliversDataThenPeerClose) {
  OpenStream s;
  open_stream(s);

  ASSERT_TRUE(send_all(s.peer.get(), "hello", 5));
  s.peer.reset();
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return has_closed(e, s.id); }));

  Events events = rp.sink->events();
  EXPECT_EQ(stream_text(events, s.id), "hello");
  auto closed = all_of<TcpClosed>(events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].had_error);
  EXPECT_TRUE(std::holds_alternative<TcpClosed>(events.back()));
  EXPECT_TRUE(all_of<TcpError>(events).empty());
}

TEST_F(TcpStream, PeerResetIsAnErrorThenClose) {
  OpenStream s;
  open_stream(s);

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

TEST_F(TcpStream, ConnectionRefusedCarriesSystemText) {
  // Bound but not listening: the system refuses connections to the port.
  UniqueFd bound = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(bind_socket(bound.get(), ipv4_address(INADDR_LOOPBACK, 0)));
  SocketAddress address;
  ASSERT_TRUE(local_address(bound.get(), address));

  OpenStream s;
  start_tcp_connect("127.0.0.1", address.port(), false, "refused", s.id, s.link, rp.proxy);
  auto done = rp.sink->wait_for_answer<TcpConnectDone>("refused");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, "Connection refused (os error 111)");
  EXPECT_EQ(done->stream_id, s.id);  // so that the loop can forget it
  EXPECT_EQ(write_and_wait(s, "x"), "Stream " + std::to_string(s.id) + " not found");
}

TEST_F(TcpStream, TextTravelsUnchangedBothWays) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},  // é is its two UTF-8 bytes on the wire
      {"quote' dq\" back\\slash\r\nend", "quote' dq\" back\\slash\r\nend"},
      {"\n", "\n"},
  };
  OpenStream s;
  open_stream(s);

  std::string received;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string bytes = c.bytes;
    EXPECT_EQ(write_and_wait(s, c.text), std::nullopt);
    EXPECT_EQ(testing::read_bytes(s.peer.get(), bytes.size()), bytes);

    ASSERT_TRUE(send_all(s.peer.get(), bytes.data(), bytes.size()));
    received += c.text;
    ASSERT_TRUE(
        rp.sink->wait_for([&](const Events& e) { return stream_text(e, s.id) == received; }));
  }
}

TEST_F(TcpStream, CharacterSplitAcrossReadsArrivesWhole) {
  OpenStream s;
  open_stream(s);

  auto data_events = [&](const Events& e) {
    std::size_t n = 0;
    for (const auto& d : all_of<TcpData>(e)) n += d.stream_id == s.id;
    return n;
  };
  // The character's first byte is held back: "a" alone arrives, which also
  // shows the read happened; the second byte completes the character.
  ASSERT_TRUE(send_all(s.peer.get(), "a\xC3", 2));
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return stream_text(e, s.id) == "a"; }));
  ASSERT_TRUE(send_all(s.peer.get(), "\xA9", 1));
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return stream_text(e, s.id) == "a\xC3\xA9"; }));
  // A stream that ends inside a character ends with one replacement.
  ASSERT_TRUE(send_all(s.peer.get(), "x\xE2\x82", 3));
  s.peer.reset();
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return has_closed(e, s.id); }));
  EXPECT_EQ(stream_text(rp.sink->events(), s.id), "a\xC3\xA9x\xEF\xBF\xBD");
  EXPECT_LE(data_events(rp.sink->events()), 4u);
}

TEST_F(TcpStream, BinaryStreamHandsOnBytesAsTheyCome) {
  OpenStream s{.link = std::make_shared<StreamLink>(true), .peer = {}};
  open_stream(s);

  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  // Every byte value, then a character's first byte that the stream ends
  // on: nothing is held back, nothing replaced.
  const std::string sent = all + "\xC3";
  ASSERT_TRUE(send_all(s.peer.get(), sent.data(), sent.size()));
  s.peer.reset();
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return has_closed(e, s.id); }));

  Events events = rp.sink->events();
  EXPECT_EQ(stream_text(events, s.id), sent);
  for (const auto& d : all_of<TcpData>(events)) EXPECT_TRUE(d.binary);
  // What the reader counts is what the loop gives back: the bytes.
  EXPECT_EQ(s.link->backlog().held(), sent.size());
}

TEST_F(TcpStream, TextStreamDataIsNotBinary) {
  OpenStream s;
  open_stream(s);
  ASSERT_TRUE(send_all(s.peer.get(), "\xFF", 1));
  ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return !all_of<TcpData>(e).empty(); }));
  const auto data = all_of<TcpData>(rp.sink->events());
  EXPECT_FALSE(data[0].binary);
  EXPECT_EQ(data[0].data, "\xEF\xBF\xBD");
  EXPECT_EQ(s.link->backlog().held(), 3u);  // the text handed on, as the loop gives it back
}

TEST(Utf8IncompleteTail, OnlyTheStartOfAWellFormedCharacterWaits) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},           {"abc", 0},          {"\xC3", 1},          {"a\xC3", 1},
      {"\xC3\xA9", 0},   {"\xE2\x82", 2},      {"\xE2\x82\xAC", 0},  {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      // Bytes that can never become a character do not wait.
      {"\xFF", 0},       {"\xC0", 0},         {"\xE0\x80", 0},      {"\xED\xA0", 0},
      {"\xF4\x90", 0},   {"\xF5", 0},         {"\x80", 0},          {"\xC3\xC3", 1},
  };
  for (const auto& [bytes, tail] : cases) {
    EXPECT_EQ(utf8_incomplete_tail(bytes), tail) << ::testing::PrintToString(std::string(bytes));
  }
}

TEST_F(TcpStream, WriteToUnconnectedOrClosedStreamIsNotFound) {
  OpenStream s, never_connected;
  open_stream(s);

  EXPECT_EQ(write_and_wait(never_connected, "x"),
            "Stream " + std::to_string(never_connected.id) + " not found");
  s.close();
  EXPECT_EQ(write_and_wait(s, "x"), "Stream " + std::to_string(s.id) + " not found");
}

TEST_F(TcpStream, CloseEndsTheConnectionAndPostsNothing) {
  OpenStream s;
  open_stream(s);

  s.close();
  EXPECT_TRUE(testing::sees_end_of_stream(s.peer.get()));
  // A reader that took the close for the peer's would have reported it by
  // the time the peer saw the end.
  EXPECT_FALSE(rp.sink->wait_for([&](const Events& e) { return e.size() > 1; }, 200ms));
}

// Bytes waiting unread in the socket's receive queue.
int queued_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST_F(TcpStream, WriteToPeerThatStopsReadingBlocksNothingElse) {
  OpenStream stalled, other;
  open_stream(stalled);
  open_stream(other);

  // Far more than loopback socket buffers hold, and the peer never reads.
  start_tcp_write("big", stalled.id, stalled.link, std::string(16 << 20, 'x'), rp.proxy);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queued_bytes(stalled.peer.get()) <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(queued_bytes(stalled.peer.get()), 0);

  EXPECT_EQ(write_and_wait(other, "still moving"), std::nullopt);
  EXPECT_EQ(testing::read_bytes(other.peer.get(), 12), "still moving");
  ASSERT_FALSE(rp.sink->wait_for_answer<TcpWriteDone>("big", 0ms)) << "the big write finished";

  // Not waiting for the write, which would never end: how fast is a figure
  // for the benchmarks.
  const auto before = std::chrono::steady_clock::now();
  stalled.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  auto big = rp.sink->wait_for_answer<TcpWriteDone>("big");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->error);
}

TEST_F(TcpStream, EndingADocumentEndsOnlyItsStreams) {
  OpenStream first, second, kept;
  open_stream(first);
  open_stream(second);
  open_stream(kept);
  PageResources resources;
  resources.streams->put(first.id, 1, first.link);
  resources.streams->put(second.id, 1, second.link);
  resources.streams->put(kept.id, 2, kept.link);

  end_resources(resources, 2);

  EXPECT_TRUE(testing::sees_end_of_stream(first.peer.get()));
  EXPECT_TRUE(testing::sees_end_of_stream(second.peer.get()));
  EXPECT_EQ(write_and_wait(first, "x"), "Stream " + std::to_string(first.id) + " not found");
  EXPECT_EQ(resources.streams->size(), 1u);
  EXPECT_EQ(write_and_wait(kept, "still here"), std::nullopt);
  EXPECT_EQ(testing::read_bytes(kept.peer.get(), 10), "still here");

  end_resources(resources);  // the run's end
  EXPECT_TRUE(testing::sees_end_of_stream(kept.peer.get()));
  EXPECT_EQ(resources.streams->size(), 0u);
}

int open_descriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(TcpStream, AStreamThePeerEndedKeepsNoDescriptor) {
  const int before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    OpenStream s;
    open_stream(s);
    ASSERT_TRUE(send_all(s.peer.get(), "line\n", 5));
    s.peer.reset();
    ASSERT_TRUE(rp.sink->wait_for([&](const Events& e) { return has_closed(e, s.id); }));
    // Not closed by the page: the reader's own end releases the socket.
    ASSERT_TRUE(testing::wait_until([&] { return !s.link->stream(); }));
  }
  EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before";
}

// Everything the peer sends while the page takes nothing.
std::size_t handed_to_page(const Events& events, std::int32_t id) {
  std::size_t n = 0;
  for (const auto& d : all_of<TcpData>(events)) n += d.stream_id == id ? d.data.size() : 0;
  return n;
}

TEST_F(TcpStream, AReaderWaitsWhileThePageHoldsItsBacklog) {
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    OpenStream s{.link = std::make_shared<StreamLink>(binary), .peer = {}};
    reader_waits_for_the_page(s);
  }
}

void TcpStream::reader_waits_for_the_page(OpenStream& s) {
  open_stream(s);
  const std::string chunk(1 << 20, 'f');
  std::thread flood([&] {
    for (int i = 0; i < 64; ++i) {
      if (!send_all(s.peer.get(), chunk.data(), chunk.size())) return;  // closed below
    }
  });
  // The page takes nothing: the reader stops at its bound, and the peer's
  // writes stall in the socket buffers.
  ASSERT_TRUE(rp.sink->wait_for(
      [&](const Events& e) { return handed_to_page(e, s.id) >= kStreamBacklogBytes; }));
  EXPECT_FALSE(rp.sink->wait_for(
      [&](const Events& e) {
        return handed_to_page(e, s.id) >= kStreamBacklogBytes + 2 * kReadBufferSize;
      },
      300ms));
  // Taking it lets the reader go on.
  const std::size_t held = s.link->backlog().held();
  s.link->backlog().taken(held);
  ASSERT_TRUE(rp.sink->wait_for(
      [&](const Events& e) { return handed_to_page(e, s.id) > held; }));
  s.close();
  flood.join();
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
    // The shortcut for valid text must agree on what is valid.
    EXPECT_EQ(into_utf8_lossy(c.bytes), c.text) << c.text;
  }
}

}  // namespace
}  // namespace pavix
