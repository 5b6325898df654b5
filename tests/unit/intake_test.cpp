#include "webview/intake.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "fake_platform.hpp"

namespace pavix {
namespace {

using Mode = AcceptedSenders::Mode;

// The mode and origin build the AcceptedSenders; sender and top describe the message; accepted is
// the expected verdict.
struct SenderCase {
  Mode mode;
  const char* origin;
  const char* sender;
  bool top;
  bool accepted;
};

// Stands in for the platform's origin function (its own table is in
// tests/unit_gtk/web_origin_test.cpp): the URL up to its path.
std::string origin_up_to_path(const std::string& url) {
  if (url.starts_with("file:")) return "file://";
  const auto scheme_end = url.find("://");
  // URLs without "://", such as about:blank or data:, get an empty origin.
  if (scheme_end == std::string::npos) return {};
  return url.substr(0, url.find('/', scheme_end + 3));
}

class SenderCheck : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SenderCheck, OnlyTheLoadedContentIsHeard) {
  const auto& c = GetParam();
  AcceptedSenders senders{c.mode, c.origin, origin_up_to_path};
  EXPECT_EQ(sender_accepted(senders, c.sender, c.top), c.accepted) << c.sender;
}

INSTANTIATE_TEST_SUITE_P(
    Intake, SenderCheck,
    ::testing::Values(
        SenderCase{Mode::Template, "", "about:blank", true, true},
        SenderCase{Mode::Template, "", "about:blank", false, false},
        SenderCase{Mode::Template, "", "about:blank#top", true, true},
        SenderCase{Mode::Template, "", "about:blankx", true, false},
        SenderCase{Mode::Template, "", "about:srcdoc", true, false},
        SenderCase{Mode::Template, "", "https://evil.example/", true, false},
        SenderCase{Mode::Url, "http://127.0.0.1:8000", "http://127.0.0.1:8000/a/b?c#d", true, true},
        // A frame is never heard, even of the loaded content's own origin.
        SenderCase{Mode::Url, "http://127.0.0.1:8000", "http://127.0.0.1:8000/", false, false},
        SenderCase{Mode::Url, "http://127.0.0.1:8000", "http://127.0.0.1:8001/", true, false},
        SenderCase{Mode::Url, "http://127.0.0.1:8000", "https://127.0.0.1:8000/", true, false},
        SenderCase{Mode::Url, "http://127.0.0.1:8000", "http://127.0.0.1.evil:8000/", true, false},
        SenderCase{Mode::Url, "http://127.0.0.1:8000", "about:blank", true, false},
        SenderCase{Mode::Url, "", "data:text/html,x", true, false},
        SenderCase{Mode::Url, "file://", "file:///tmp/page.html", true, true},
        SenderCase{Mode::Url, "file://", "http://127.0.0.1/", true, false},
        SenderCase{Mode::Folder, "", "pavix://localhost/index.html", true, true},
        SenderCase{Mode::Folder, "", "pavix://localhost/index.html", false, false},
        SenderCase{Mode::Folder, "", "pavix://localhost.evil/index.html", true, false},
        SenderCase{Mode::Folder, "", "http://pavix.localhost/index.html", true, false}));

TEST(ReplyGuard, KeepsTheOriginInsideTheLiteral) {
  AcceptedSenders senders{Mode::Url, "http://a'b\\c", {}};
  EXPECT_EQ(reply_guard(senders),
            "if(window===window.top&&location.origin==='http://a\\'b\\\\c')");
}

TEST(ReplyGuard, CallsNothingAPageCanRedefine) {
  // String.prototype.split and the like are the page's to replace; the
  // message page's guard compares unforgeable members only.
  EXPECT_EQ(reply_guard({Mode::Template, "", {}}),
            "if(window===window.top&&location.href==='about:blank'+location.hash)");
  EXPECT_EQ(reply_guard({Mode::Folder, "", {}}),
            "if(window===window.top&&location.origin==='pavix://localhost')");
}

class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() {
    // Both are shared pointers, so the test reads the same queue and slot the intake writes.
    intake.pending = std::make_shared<PendingActions>();
    intake.result = std::make_shared<ResultSlot>();
    intake.senders = {Mode::Url, "http://127.0.0.1:1", origin_up_to_path};
    // Service lines land in `out` instead of the real stdout.
    intake.write_stdout_line = [this](const std::string& line) { out.push_back(line); };
  }
  // Every post claims the top frame; only the URL varies between tests.
  void post(const std::string& text, const char* url = "http://127.0.0.1:1/") {
    intake.handle_page_message(text, url, true);
  }
  std::optional<std::string> stored() {
    // nullopt means no result was stored; otherwise the result is compared as JSON text.
    if (!intake.result->value) return std::nullopt;
    return result_to_json(*intake.result->value);
  }

  Intake intake;
  std::vector<std::string> out;
};

TEST_F(IntakeTest, ActionsAreQueuedInArrivalOrder) {
  post(R"({"_action":"a","_resize":true})");
  // An _action that is not text is still queued when it comes without _resize; the diagnostics
  // case with _resize true reports the same shape as ignored.
  post(R"({"_action":5})");
  auto queue = intake.pending->take_all();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].message["_action"], "a");
  EXPECT_EQ(queue[1].message["_action"], 5);
  EXPECT_EQ(stored(), std::nullopt);
}

// Only the first message is queued. _resize must be boolean true, plain text and arrays are junk,
// and a debug member lacking width, height and autoSize keeps the last message from parsing as a
// result.
TEST_F(IntakeTest, SizeReportsGoToTheLoopAndJunkChangesNothing) {
  for (const char* text : {R"({"_resize":true,"width":1})", "hello", "[]", R"({"_resize":1})",
                           R"({"button":"x","debug":{"html":"only"}})"}) {
    post(text);
  }
  auto queue = intake.pending->take_all();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].message, nlohmann::json({{"_resize", true}, {"width", 1}}));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(IntakeTest, ResultReplacesAndCarriesTheStartupDebugInfo) {
  post(R"({"button":"First"})");
  intake.debug_info = DebugInfo{"page", 600, 400, false};
  // With debug_info set, the page's own debug member is replaced by the startup one, the null
  // closed member disappears from the stored JSON, and this result replaces "First".
  post(R"({"button":"OK","value":"abc","closed":null,"debug":{"html":"fake","width":1,"height":2,"autoSize":true}})");
  EXPECT_EQ(stored(),
            R"({"button":"OK","value":"abc","debug":{"html":"page","width":600,"height":400,"autoSize":false}})");
  intake.debug_info.reset();
  // Once debug_info is cleared, a debug member sent by the page is dropped rather than kept.
  post(R"({"button":"Again","debug":{"html":"fake","width":1,"height":2,"autoSize":true}})");
  EXPECT_EQ(stored(), R"({"button":"Again"})");
}

TEST_F(IntakeTest, ForeignDocumentsAreDroppedSilently) {
  testing::StderrCapture err;
  // Port 2 differs from the accepted port 1, so neither the result nor the action lands anywhere,
  // and nothing is printed to stderr.
  post(R"({"button":"OK"})", "http://127.0.0.1:2/");
  post(R"({"_action":"minimize"})", "http://127.0.0.1:2/");
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(intake.pending->take_all().empty());
  EXPECT_EQ(err.text(), "");
}

TEST_F(IntakeTest, ValuesNestedDeeperThanTheReadersGoAreDropped) {
  // Whatever is taken in must be writable again as a service line, and the
  // result reader stops at the same depth.
  auto nested = [](std::size_t depth) {
    // nested(d) wraps d-1 brackets in the outer object, so the whole message is d levels deep.
    return R"({"_action":"deep","v":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  // Service mode makes accepted actions visible as lines in `out`.
  intake.service = true;
  post(nested(kMaxJsonDepth));
  // One level past kMaxJsonDepth is dropped, like the 100000-level message and the 201-level
  // result below.
  post(nested(kMaxJsonDepth + 1));
  post(nested(100000));
  post(R"({"button":)" + std::string(200, '[') + std::string(200, ']') + "}");
  // Brackets inside strings, after an escaped quote too, open nothing.
  const std::string in_text = R"({"_action":"text","v":"\"[{)" + std::string(200, '[') + R"("})";
  post(in_text);
  // Only the kMaxJsonDepth message and the in-text message come through.
  ASSERT_EQ(out.size(), 2u);
  // Sizes are compared because the input is already compact, so writing it again keeps its length.
  EXPECT_EQ(out[0].size(), nested(kMaxJsonDepth).size());
  EXPECT_EQ(out[1].size(), in_text.size());
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(IntakeTest, ServiceModeWritesActionsInsteadOfQueueingThem) {
  intake.service = true;
  post(R"({"_action":"minimize","b":[1, 2],"a":"é"})");
  post(R"({"button":"OK"})");
  EXPECT_TRUE(intake.pending->take_all().empty());
  // The service line is compact, sorts its keys ("a" before "b") and keeps "é" unescaped; the
  // result still goes to the slot.
  EXPECT_EQ(out, std::vector<std::string>{R"({"_action":"minimize","a":"é","b":[1,2]})"});
  EXPECT_EQ(stored(), R"({"button":"OK"})");
}

// A request's reply waits for the caller's answer when the request names a
// call the page's own test takes as set; every other reply settles at once.
TEST_F(IntakeTest, ServiceRequestsKeepTheirReplyUnderTheirCallId) {
  // Counts destructions, so each reply the intake lets go of, rather than keeping it for an
  // answer, adds one.
  struct Settled final : MessageReply {
    explicit Settled(int& dropped) : dropped_(dropped) {}
    ~Settled() override { ++dropped_; }
    void answer(const std::string&) override {}
    int& dropped_;
  };
  intake.service = true;
  int settled = 0;
  for (const char* text : {R"({"_action":"q","_cbid":"c1"})", R"({"_action":"q","_cbid":7})",
                           R"({"_action":"q","_cbid":""})", R"({"_action":"q","_cbid":0})",
                           R"({"_action":"q"})", R"({"_action":"q","_cbid":null})"}) {
    intake.handle_page_message(text, "http://127.0.0.1:1/", true,
                               std::make_unique<Settled>(settled));
  }
  // The empty string, 0, a missing _cbid and null settle at once; only "c1" and 7 are kept.
  EXPECT_EQ(settled, 4);
  // Each of the six actions is still written as a line, whether or not its reply is kept.
  EXPECT_EQ(out.size(), 6u);
  // A kept reply is looked up by the id's JSON text: the string with its quotes, the number bare.
  EXPECT_NE(intake.pending->take_service_reply(R"("c1")"), nullptr);
  EXPECT_NE(intake.pending->take_service_reply("7"), nullptr);
  // Both kept replies were taken out above, so nothing is left awaiting an answer.
  EXPECT_FALSE(intake.pending->awaits_service_answers());
}

// The page's store messages are carried out by the tool itself in every
// mode: a service's caller never sees them, and they never reach the loop.
TEST_F(IntakeTest, StoreMessagesAreKeptHereInEveryMode) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "data.sqlite3").string();
  // The store is bound to the same origin the senders accept.
  intake.store = std::make_shared<PageStore>(path, "http://127.0.0.1:1");
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "plain");
    intake.service = service;
    post(R"({"_action":"store-save","key":"k","value":"1"})");
    post(R"({"_action":"store-save","key":"gone","value":"2"})");
    post(R"({"_action":"store-remove","key":"gone"})");
    // A non-text key is refused, so only "k" remains after both passes.
    post(R"({"_action":"store-save","key":5,"value":"no key"})");
    post(R"({"_action":"minimize"})");
    // In plain mode minimize is queued, in service mode it is written; the store messages go to
    // neither.
    EXPECT_EQ(out.size() + intake.pending->take_all().size(), 1u) << "only minimize goes on";
    out.clear();
  }
  // finish lets the writer's queue land before the file is opened a second time.
  intake.store->finish();  // the writer's queue has landed
  auto store = DataStore::open(path);
  ASSERT_TRUE(store) << store.error();
  auto values = (*store)->values("http://127.0.0.1:1");
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->items, (std::vector<std::pair<std::string, std::string>>{{"k", "1"}}));
}

// ------------------------------------------------------------ diagnostic lines

struct DiagCase {
  // The name labels the case through PrintTo and the name generator at the end.
  const char* name;
  const char* text;
  bool service;
  // What follows the "received" line, with the switch on.
  std::string lines;
};

// Prints only the name, so a failing case shows a short label instead of its fields.
void PrintTo(const DiagCase& c, std::ostream* os) { *os << c.name; }

class IntakeDiagnostics : public IntakeTest, public ::testing::WithParamInterface<DiagCase> {
 protected:
  // nullopt leaves the debug switch unset; any string, the empty one included, sets it.
  std::string stderr_of_post(std::optional<std::string> debug_value) {
    testing::DebugSwitch debug(std::move(debug_value));
    testing::StderrCapture err;
    post(GetParam().text);
    return err.text();
  }
};

TEST_P(IntakeDiagnostics, OneLinePerStepOnlyWithTheSwitch) {
  const auto& c = GetParam();
  intake.service = c.service;
  // Without the switch, nothing reaches stderr.
  EXPECT_EQ(stderr_of_post(std::nullopt), "");
  EXPECT_EQ(stderr_of_post(""),
            "\U0001F41B IPC message received: " + std::string(c.text) + "\n" + c.lines);
}

constexpr const char* kParseFailed = "\U0001F41B Failed to parse IPC message as MessageBoxResult\n";
constexpr const char* kStored = "\U0001F41B Result lock acquired and set\n";

std::string ignored(const std::string& why, const std::string& text) {
  return "\U0001F41B Page message ignored (" + why + "): " + text + "\n";
}

// Neither an action nor a result: the catalogue's line, then why.
std::string not_a_result(const std::string& error, const std::string& text) {
  // The parser's own error comes first, then the hint of what a result and an action need.
  return kParseFailed +
         ignored("not a result: " + error + "; a result needs a text button, an action a text _action",
                 text);
}

// The service action prints nothing after the received line, since it goes to stdout instead.
// Error columns point past the input: {"_resize":1} is 13 characters, hence column 13.
INSTANTIATE_TEST_SUITE_P(
    Intake, IntakeDiagnostics,
    ::testing::Values(
        DiagCase{"action", R"({"_action":"minimize"})", false,
                 "\U0001F41B IPC action message detected\n"},
        DiagCase{"action_with_resize", R"({"_action":1,"_resize":true})", false,
                 "\U0001F41B IPC action message detected\n" +
                     ignored("its _action is not a text", R"({"_action":1,"_resize":true})")},
        DiagCase{"service_action", R"({"_action":"minimize"})", true, ""},
        DiagCase{"resize", R"({"_resize":true,"width":500})", false,
                 "\U0001F41B IPC resize message detected\n"},
        DiagCase{"resize_one", R"({"_resize":1})", false,
                 not_a_result("missing field `button` at line 1 column 13", R"({"_resize":1})")},
        DiagCase{"not_json", "hello", false,
                 not_a_result("syntax error while parsing value - invalid literal; last read: "
                              "'h' at line 1 column 1",
                              "hello")},
        DiagCase{"array", "[]", false,
                 not_a_result("invalid length 0, expected struct MessageBoxResult with 7 "
                              "elements at line 1 column 2",
                              "[]")},
        DiagCase{"result_with_bad_member", R"({"button":7})", false,
                 not_a_result("invalid type: integer `7`, expected a string at line 1 column 11",
                              R"({"button":7})")},
        DiagCase{"result",
                 R"({"button":"OK","value":"a\"b","form":{"k":[1]},"closed":true})", false,
                 "\U0001F41B Button result parsed: MessageBoxResult { button: \"OK\", "
                 "value: \"a\\\"b\", form: {\"k\":[1]}, closed: true, dismissed: absent, "
                 "timeout: absent, debug: absent } - setting result and exiting\n" +
                     std::string(kStored)},
        DiagCase{"result_after_resize_false",
                 R"({"_resize":false,"button":"Go","debug":{"html":"x","width":1,"height":2,"autoSize":true}})",
                 false,
                 "\U0001F41B Button result parsed: MessageBoxResult { button: \"Go\", "
                 "value: absent, form: absent, closed: absent, dismissed: absent, timeout: absent, "
                 "debug: DebugInfo { html: \"x\", width: 1, height: 2, autoSize: true } } "
                 "- setting result and exiting\n" +
                     std::string(kStored)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavix
