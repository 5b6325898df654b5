#include "window/dispatch.hpp"

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "recording_sink.hpp"

namespace pavix {
namespace {

using nlohmann::json;
using testing::FakeWindow;

struct NumberCase {
  const char* value;  // JSON text of the member
  std::uint16_t port;
  std::int32_t stream_id;
  std::uint64_t millis;
};

class ParamReaders : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParamReaders, FollowTheWireRules) {
  const auto& c = GetParam();
  json msg = json::parse(std::string(R"({"v":)") + c.value + "}");
  EXPECT_EQ(param_port(msg, "v"), c.port) << c.value;
  EXPECT_EQ(param_stream_id(msg, "v"), c.stream_id) << c.value;
  EXPECT_EQ(param_millis(msg, "v"), c.millis) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, ParamReaders,
    ::testing::Values(NumberCase{"80", 80, 80, 80}, NumberCase{"65537", 1, 65537, 65537},
                      NumberCase{"-1", 0, -1, 5000}, NumberCase{"80.5", 0, 0, 5000},
                      NumberCase{"\"80\"", 0, 0, 5000}, NumberCase{"null", 0, 0, 5000},
                      NumberCase{"4294967297", 1, 1, 4294967297},
                      NumberCase{"2147483648", 0, -2147483648, 2147483648},
                      NumberCase{"9223372036854775808", 0, 0, 9223372036854775808ull},
                      NumberCase{"-4294967295", 0, 1, 5000}));

TEST(ParamReaders, TextAndBooleanFallBackOnWrongTypes) {
  json msg = {{"t", 5}, {"b", "true"}, {"n", "1"}, {"s", "x"}};
  EXPECT_EQ(param_text(msg, "t", "GET"), "GET");
  EXPECT_EQ(param_text(msg, "s"), "x");
  EXPECT_EQ(param_bool(msg, "b"), std::nullopt);
  EXPECT_EQ(param_number(msg, "n"), std::nullopt);
}

class DispatchTest : public ::testing::Test {
 protected:
  void run(const json& msg) {
    DispatchContext ctx{window, result, EventProxy(sink), udp, tcp};
    dispatch_action(msg["_action"].get<std::string>(), msg, ctx);
  }

  FakeWindow window;
  ResultSlot result;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  UdpListeners udp;
  TcpStreams tcp;
};

TEST_F(DispatchTest, WindowActionsIgnoreBadParameters) {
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
  run({{"_action", "setFullscreen"}, {"enabled", true}});
  EXPECT_TRUE(window.fullscreen);
  run({{"_action", "toggleFullscreen"}});
  EXPECT_FALSE(window.fullscreen);
}

TEST_F(DispatchTest, EscapeRules) {
  window.fullscreen = true;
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
  ASSERT_EQ(udp.stops.size(), 2u);
  auto first = udp.stops.at("L1");
  EXPECT_TRUE(udp.stops.count("L2"));
  run({{"_action", "udp-close-listen"}, {"listenId", "L1"}});
  run({{"_action", "udp-close-listen"}, {"listenId", "L9"}});
  EXPECT_TRUE(*first);
  EXPECT_EQ(udp.stops.size(), 1u);
  udp.stops.at("L2")->store(true);
}

TEST_F(DispatchTest, StreamIdsCountUpEvenWhenConnectingFails) {
  // Port 0 cannot be connected to: both attempts fail, yet take ids 1 and 2.
  run({{"_action", "tcp-connect"}, {"_cbid", "a"}, {"host", "127.0.0.1"}, {"port", 0}});
  run({{"_action", "tcp-connect"}, {"_cbid", "b"}, {"host", "127.0.0.1"}, {"port", 0}});
  EXPECT_EQ(tcp.last_id, 2u);
  EXPECT_TRUE(tcp.stops.count(1) && tcp.stops.count(2));
  ASSERT_TRUE(sink->wait_for([](const auto& events) { return events.size() == 2; }));
  run({{"_action", "tcp-close"}, {"streamId", 1}});
  run({{"_action", "tcp-close"}, {"streamId", 77}});
  EXPECT_EQ(tcp.stops.size(), 1u);
}

}  // namespace
}  // namespace pavix
