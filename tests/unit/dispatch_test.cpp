/*
 * Tests the readers that take ports, stream ids, millisecond counts, text and booleans out of a
 * page's JSON message, and then dispatch_action itself. DispatchTest runs each message through a
 * DispatchContext built from a fake window, a result slot, an event proxy feeding a recording sink
 * and a table of page resources. Each call runs as document 1 unless another is named. Window
 * actions are checked on the fake window's records. Network actions are checked on the listener
 * and stream tables, their issue counters, and the CallFailed or done events the sink receives.
 */
#include "loop/dispatch.hpp"

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "loopback.hpp"
#include "recording_sink.hpp"

namespace pavix {
namespace {

using nlohmann::json;
using testing::FakeWindow;
using testing::LoopbackListener;

// Ports and stream ids are taken whole or refused: a value that wrapped
// around would reach a port, or a stream, the page never named.
struct NumberCase {
  const char* value;  // JSON text of the member
  std::optional<std::uint16_t> port;
  // Ids are checked against the ids issued so far, three here, so only 1 to 3 can be found.
  std::optional<std::int32_t> stream_id;  // with streams 1 to 3 issued
  std::uint64_t millis;
};

class ParamReaders : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParamReaders, FollowTheWireRules) {
  const auto& c = GetParam();
  // Each case's text becomes the value of member "v", so one message serves all three readers.
  json msg = json::parse(std::string(R"({"v":)") + c.value + "}");
  const auto port = param_port(msg, "v");
  const auto id = param_stream_id(msg, "v", 3);
  if (c.port) {
    EXPECT_EQ(port.value(), *c.port) << c.value;
  } else {
    EXPECT_EQ(port.error().find("Invalid port "), 0u) << c.value;
  }
  if (c.stream_id) {
    EXPECT_EQ(id.value(), *c.stream_id) << c.value;
  } else {
    EXPECT_EQ(id.error().find("Stream "), 0u) << c.value;
  }
  // param_millis never fails. As the table shows, negative, fractional, string and null values
  // fall back to 5000, while large whole numbers pass through unchanged.
  EXPECT_EQ(param_millis(msg, "v"), c.millis) << c.value;
}

constexpr std::nullopt_t kNo = std::nullopt;

// Cases that would wrap if cut to a smaller width must be refused whole. 65561 is 25 + 65536 and
// would become port 25; 4294967297 is 1 + 2^32 and would become stream 1; 2147483648 lies just
// past the int32 range. "3.0" is taken as port and id 3, yet millis falls back for it.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ParamReaders,
    ::testing::Values(NumberCase{"80", 80, kNo, 80}, NumberCase{"2", 2, 2, 2},
                      NumberCase{"0", 0, kNo, 0}, NumberCase{"65535", 65535, kNo, 65535},
                      NumberCase{"65536", kNo, kNo, 65536}, NumberCase{"65561", kNo, kNo, 65561},
                      NumberCase{"70000", kNo, kNo, 70000}, NumberCase{"-1", kNo, kNo, 5000},
                      NumberCase{"80.5", kNo, kNo, 5000}, NumberCase{"3.0", 3, 3, 5000},
                      NumberCase{"\"80\"", kNo, kNo, 5000}, NumberCase{"\"abc\"", kNo, kNo, 5000},
                      NumberCase{"null", kNo, kNo, 5000},
                      NumberCase{"4294967297", kNo, kNo, 4294967297},
                      NumberCase{"2147483648", kNo, kNo, 2147483648},
                      NumberCase{"9223372036854775808", kNo, kNo, 9223372036854775808ull},
                      NumberCase{"-4294967295", kNo, kNo, 5000}));

// A number that is out of range is named in the error, but a string is described only by its type,
// so the 1000-character text never appears in a message.
TEST(ParamReaders, RejectionsNameTheValueButNeverEchoText) {
  const json msg = {{"big", 70000}, {"text", std::string(1000, 'x')}};
  EXPECT_EQ(param_port(msg, "big").error(),
            "Invalid port 70000: a port is a whole number from 0 to 65535");
  EXPECT_EQ(param_port(msg, "text").error(),
            "Invalid port (a string): a port is a whole number from 0 to 65535");
  EXPECT_EQ(param_port(msg, "none").error(),
            "Invalid port (none given): a port is a whole number from 0 to 65535");
  // With no streams issued, even 70000 gets the plain not-found message.
  EXPECT_EQ(param_stream_id(msg, "big", 0).error(), "Stream 70000 not found");
}

TEST(ParamReaders, TextAndBooleanFallBackOnWrongTypes) {
  // Wrong types never fail here. param_text gives the fallback, "GET" in the first call, and
  // param_bool and param_number give nullopt instead of reading "true" or "1".
  json msg = {{"t", 5}, {"b", "true"}, {"n", "1"}, {"s", "x"}};
  EXPECT_EQ(param_text(msg, "t", "GET"), "GET");
  EXPECT_EQ(param_text(msg, "s"), "x");
  EXPECT_EQ(param_bool(msg, "b"), std::nullopt);
  EXPECT_EQ(param_number(msg, "n"), std::nullopt);
}

class DispatchTest : public ::testing::Test {
 protected:
  // document defaults to 1. Passing 2 acts as another document, which the tests below use to show
  // that one document cannot touch another's listeners or streams.
  void run(const json& msg, DocumentId document = 1) {
    DispatchContext ctx{window, result, EventProxy(sink), resources, document};
    dispatch_action(msg["_action"].get<std::string>(), msg, ctx);
  }

  FakeWindow window;
  ResultSlot result;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  PageResources resources;
  // Stops whatever listeners and streams a test opened, so none outlive the fixture.
  ~DispatchTest() override { end_resources(resources); }
};

TEST_F(DispatchTest, WindowActionsIgnoreBadParameters) {
  // Each of these lacks a parameter or gives one of the wrong type; none may reach the window even
  // in part, as the empty records below show.
  run({{"_action", "setSize"}, {"width", 10}});
  run({{"_action", "setSize"}, {"width", "10"}, {"height", 5}});
  run({{"_action", "setPosition"}, {"y", 1}});
  run({{"_action", "setFullscreen"}, {"enabled", "true"}});
  run({{"_action", "setAlwaysOnTop"}});
  run({{"_action", "setTitle"}, {"title", 3}});
  EXPECT_TRUE(window.sizes.empty());
  EXPECT_TRUE(window.positions.empty());
  EXPECT_FALSE(window.fullscreen);
  EXPECT_EQ(window.title, "");
}

TEST_F(DispatchTest, SizeAndPositionLeaveMaximisedFirst) {
  window.maximized = true;
  // The fractional width is passed on as is, and the window leaves its maximised state before the
  // size is applied.
  run({{"_action", "setSize"}, {"width", 640.5}, {"height", 480}});
  EXPECT_FALSE(window.maximized);
  window.maximized = true;
  run({{"_action", "setPosition"}, {"x", -10}, {"y", 20}});
  EXPECT_FALSE(window.maximized);
  EXPECT_EQ(window.sizes, (std::vector<std::pair<double, double>>{{640.5, 480}}));
  EXPECT_EQ(window.positions, (std::vector<std::pair<double, double>>{{-10, 20}}));
}

TEST_F(DispatchTest, MaximizeTogglesAndFullscreenStays) {
  run({{"_action", "maximize"}});
  EXPECT_TRUE(window.maximized);
  run({{"_action", "maximize"}});
  EXPECT_FALSE(window.maximized);
  run({{"_action", "setFullscreen"}, {"enabled", true}});
  // setFullscreen sets instead of toggling, so asking twice keeps it on; only toggleFullscreen
  // flips it.
  run({{"_action", "setFullscreen"}, {"enabled", true}});
  EXPECT_TRUE(window.fullscreen);
  run({{"_action", "toggleFullscreen"}});
  EXPECT_FALSE(window.fullscreen);
}

TEST_F(DispatchTest, EscapeRules) {
  window.fullscreen = true;
  // The first escape only leaves fullscreen. In a normal window canClose false still stores
  // nothing, and any value other than the boolean false lets escape end with the dismissed Cancel
  // result.
  run({{"_action", "escape"}, {"canClose", false}});
  EXPECT_FALSE(window.fullscreen);
  EXPECT_FALSE(result.value);
  run({{"_action", "escape"}, {"canClose", false}});
  EXPECT_FALSE(result.value);
  run({{"_action", "escape"}, {"canClose", "no"}});  // not a boolean: counts as true
  ASSERT_TRUE(result.value);
  EXPECT_EQ(result_to_json(*result.value), R"({"button":"Cancel","dismissed":true})");
}

TEST_F(DispatchTest, ListenIdsCountUpAndCloseStopsTheListener) {
  run({{"_action", "udp-listen"}, {"_cbid", "1"}, {"port", 0}});
  run({{"_action", "udp-listen"}, {"_cbid", "2"}, {"port", 0}});
  ASSERT_EQ(resources.listeners->size(), 2u);
  auto first = resources.listeners->find("L1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(resources.listeners->find("L2"));
  // L9 was never issued and L2 belongs to document 1, so only the close of L1 takes effect and one
  // listener remains.
  run({{"_action", "udp-close-listen"}, {"listenId", "L1"}});
  run({{"_action", "udp-close-listen"}, {"listenId", "L9"}});
  run({{"_action", "udp-close-listen"}, {"listenId", "L2"}}, 2);  // not its listener
  EXPECT_TRUE(first->stop()->load());
  EXPECT_EQ(resources.listeners->size(), 1u);
}

TEST_F(DispatchTest, StreamIdsCountUpEvenWhenConnectingFails) {
  // Port 0 cannot be connected to: both attempts fail, yet take ids 1 and 2.
  run({{"_action", "tcp-connect"}, {"_cbid", "a"}, {"host", "127.0.0.1"}, {"port", 0}});
  run({{"_action", "tcp-connect"}, {"_cbid", "b"}, {"host", "127.0.0.1"}, {"port", 0}});
  EXPECT_EQ(resources.streams_issued, 2u);
  EXPECT_TRUE(resources.streams->find(1) && resources.streams->find(2));
  // Both failed attempts report back through the sink, one event each, while their ids stay in the
  // table until closed.
  ASSERT_TRUE(sink->wait_for([](const auto& events) { return events.size() == 2; }));
  run({{"_action", "tcp-close"}, {"streamId", 1}});
  run({{"_action", "tcp-close"}, {"streamId", 77}});
  // 4294967298 is 2 + 2^32. Taken whole it names no stream, so stream 2 survives this close and
  // the next one, which comes from document 2.
  run({{"_action", "tcp-close"}, {"streamId", 4294967298}});  // would wrap to 2
  run({{"_action", "tcp-close"}, {"streamId", 2}}, 2);        // another document's
  EXPECT_EQ(resources.streams->size(), 1u);
}

TEST_F(DispatchTest, AnotherDocumentsStreamIsUnknownToIt) {
  LoopbackListener listener;
  run({{"_action", "tcp-connect"}, {"_cbid", "c"}, {"host", "127.0.0.1"}, {"port", listener.port}});
  UniqueFd peer = listener.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(sink->wait_for_answer<TcpConnectDone>("c"));

  // Document 2 gets the same not-found answer as for an id never issued, so it learns nothing of
  // document 1's stream.
  run({{"_action", "tcp-write"}, {"_cbid", "w"}, {"streamId", 1}, {"data", "x"}}, 2);
  run({{"_action", "tcp-upgrade-tls"}, {"_cbid", "u"}, {"streamId", 1}, {"servername", "h"}}, 2);
  for (const char* id : {"w", "u"}) {
    auto refused = sink->wait_for_answer<CallFailed>(id);
    ASSERT_TRUE(refused) << id;
    EXPECT_EQ(refused->error, "Stream 1 not found");
  }
  run({{"_action", "tcp-write"}, {"_cbid", "mine"}, {"streamId", 1}, {"data", "ok"}});
  // Reading exactly "ok" as the first two bytes shows that document 2's write put nothing on the
  // wire.
  EXPECT_EQ(testing::read_bytes(peer.get(), 2), "ok");
}

TEST_F(DispatchTest, ABinaryStreamWritesTheBytesItIsGivenAndReadsBytes) {
  LoopbackListener listener;
  run({{"_action", "tcp-connect"}, {"_cbid", "c"}, {"host", "127.0.0.1"}, {"port", listener.port},
       {"binary", true}});
  UniqueFd peer = listener.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(sink->wait_for_answer<TcpConnectDone>("c"));

  // Faulty Base64 rejects the write and sends nothing; the next write's
  // bytes are the first the peer sees.
  run({{"_action", "tcp-write"}, {"_cbid", "bad"}, {"streamId", 1}, {"dataBase64", "gg*="}});
  run({{"_action", "tcp-write"}, {"_cbid", "odd"}, {"streamId", 1}, {"dataBase64", 5}});
  run({{"_action", "tcp-write"}, {"_cbid", "w"}, {"streamId", 1}, {"dataBase64", "ggD/"}});
  // Only the third write's three bytes reach the peer, so the two refused writes sent nothing. The
  // first error names the offending symbol and offset 2, where the '*' sits in "gg*=".
  EXPECT_EQ(testing::read_bytes(peer.get(), 3), std::string("\x82\0\xff", 3));
  auto bad = sink->wait_for_answer<CallFailed>("bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "Invalid symbol 42, offset 2.");
  auto odd = sink->wait_for_answer<CallFailed>("odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->error, "tcp.write: dataBase64 must be a string");

  // A lone byte from the peer must come back unchanged and flagged binary.
  ASSERT_TRUE(send_all(peer.get(), "\xC3", 1));
  ASSERT_TRUE(sink->wait_for([](const auto& e) { return !testing::all_of<TcpData>(e).empty(); }));
  const auto data = testing::all_of<TcpData>(sink->events());
  EXPECT_TRUE(data[0].binary);
  EXPECT_EQ(data[0].data, "\xC3");
}

TEST_F(DispatchTest, CallsWithPortsOrIdsOutOfRangeAreRejectedAndStartNothing) {
  run({{"_action", "udp-listen"}, {"_cbid", "1"}, {"port", 70000}});
  run({{"_action", "tcp-connect"}, {"_cbid", "2"}, {"host", "127.0.0.1"}, {"port", 25 + 65536}});
  run({{"_action", "tcp-write"}, {"_cbid", "3"}, {"streamId", 4294967297}, {"data", "x"}});
  run({{"_action", "tcp-upgrade-tls"}, {"_cbid", "4"}, {"streamId", 1}, {"servername", "h"}});
  EXPECT_EQ(resources.listeners->size(), 0u);
  // A failing connect still takes an id, but these calls are refused before any id is issued, so
  // both counters stay at zero and stream 1 is unknown.
  EXPECT_EQ(resources.listeners_issued, 0u);
  EXPECT_EQ(resources.streams_issued, 0u);
  ASSERT_TRUE(sink->wait_for([](const auto& events) { return events.size() == 4; }));
  std::vector<std::string> rejected;
  for (const AppEvent& event : sink->events()) {
    const auto& failed = std::get<CallFailed>(event);
    rejected.push_back(failed.callback_id + " " + failed.error);
  }
  EXPECT_EQ(rejected, (std::vector<std::string>{
                          "1 Invalid port 70000: a port is a whole number from 0 to 65535",
                          "2 Invalid port 65561: a port is a whole number from 0 to 65535",
                          "3 Stream 4294967297 not found", "4 Stream 1 not found"}));
}

}  // namespace
}  // namespace pavix
