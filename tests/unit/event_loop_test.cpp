/*
 * Tests handle_loop_event, which takes each window, key, timer, batch and background event of a
 * run and answers with a ControlFlow: exit, wait, or wait until. LoopTest fills a LoopState with a
 * fake window and web view, a shared result slot, the queue of page messages, an event queue whose
 * wake-up callback counts wakes, and the proxy that background threads post through. Page messages
 * are pushed to pending and run on EndOfBatch, while app events are posted and then delivered by a
 * WakeUp. The tests check the flow returned, the stored result as JSON, the scripts handed to the
 * web view and the text that reached standard error.
 */
#include "loop/event_loop.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "bridge/stream.hpp"
#include "bridge/udp.hpp"
#include "fake_platform.hpp"
#include "recording_sink.hpp"
#include "loop/window_menu_requests.hpp"

namespace pavix {
namespace {

using testing::FakeWebView;
using testing::FakeWindow;
using testing::StderrCapture;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

MessageBoxResult pressed(const char* button) {
  MessageBoxResult r;
  r.button = button;
  return r;
}

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    state.window = &window;
    state.web_view = &view;
    state.close_buttons = {"Yes", "No"};
    state.result = std::make_shared<ResultSlot>();
    state.pending = std::make_shared<PendingActions>();
    state.write_result = [this](const MessageBoxResult& r) { written.push_back(result_to_json(r)); };
    state.events = std::make_shared<AppEventQueue>([this] { ++wakes; });
    state.proxy = EventProxy(state.events);
  }
  ~LoopTest() override {
    // The zoom and about requests are globals shared by all tests, so each test puts them back to
    // their idle values.
    ABOUT_REQUESTED = false;
    ZOOM_REQUEST = 0;
  }

  ControlFlow send(const LoopEvent& event) {
    // flow lives in the fixture and is reused across sends, so each call returns what the loop
    // left in it.
    handle_loop_event(state, event, flow);
    return flow;
  }
  // As a background thread does: posted through the proxy, then the wake-up.
  ControlFlow send(AppEvent event) {
    EXPECT_TRUE(state.proxy.post(std::move(event)));
    // Exactly one wake is expected per posted event; the count is reset so the next send can check
    // it again.
    EXPECT_EQ(wakes, 1);
    wakes = 0;
    return send(WakeUp{});
  }
  // A stream of the document shown now, as a connect would register it.
  std::shared_ptr<StreamLink> own_stream(std::int32_t id) {
    auto link = std::make_shared<StreamLink>();
    // The stream is registered under state.document, the document shown now, so the loop treats
    // its events as the page's own.
    state.resources.streams->put(id, state.document, link);
    return link;
  }
  std::optional<std::string> stored() {
    std::lock_guard guard(state.result->lock);
    if (!state.result->value) return std::nullopt;
    return result_to_json(*state.result->value);
  }

  FakeWindow window;
  FakeWebView view;
  LoopState state;
  ControlFlow flow;
  std::vector<std::string> written;
  int wakes = 0;
};

TEST_F(LoopTest, DeadlineInThePastEndsWithTimeoutOnFirstEvent) {
  state.deadline = Clock::now();
  state.debug_info = DebugInfo{"<p>", 1, 2, true};
  // With the deadline already passed, any event ends the run. The first close button, Yes, is
  // stored with timeout set and the debug info attached.
  EXPECT_EQ(send(TimerOrMenu{}).kind, ControlFlow::Kind::Exit);
  EXPECT_EQ(stored(),
            R"({"button":"Yes","timeout":true,"debug":{"html":"<p>","width":1,"height":2,"autoSize":true}})");
}

TEST_F(LoopTest, FutureDeadlineWaitsUntilIt) {
  auto deadline = Clock::now() + std::chrono::hours(1);
  state.deadline = deadline;
  auto f = send(EndOfBatch{});
  EXPECT_EQ(f.kind, ControlFlow::Kind::WaitUntil);
  // A future deadline makes the loop sleep until exactly that instant; without one it waits for
  // the next event.
  EXPECT_EQ(f.until, deadline);
  state.deadline.reset();
  EXPECT_EQ(send(EndOfBatch{}).kind, ControlFlow::Kind::Wait);
}

TEST_F(LoopTest, EarlierPageResultWinsOverCloseAndDeadline) {
  state.result->value = pressed("Page");
  state.deadline = Clock::now();
  // A result the page stored earlier stays; neither the close nor the passed deadline replaces it.
  EXPECT_EQ(send(CloseRequested{}).kind, ControlFlow::Kind::Exit);
  EXPECT_EQ(stored(), R"({"button":"Page"})");
}

TEST_F(LoopTest, CloseWithoutButtonsSaysCancel) {
  state.close_buttons.clear();
  send(CloseRequested{});
  // With close buttons, a close stores the first of them, as the page-crash test shows with Yes;
  // with none it stores Cancel.
  EXPECT_EQ(stored(), R"({"button":"Cancel","closed":true})");
}

constexpr const char* kEscape = "Escape";
constexpr const char* kF11 = "F11";

TEST_F(LoopTest, NativeEscapeLeavesFullscreenFirst) {
  window.fullscreen = true;
  // The first Escape in fullscreen only leaves fullscreen and keeps the run. A pressed Escape in a
  // normal window then ends it with the dismissed Cancel.
  EXPECT_NE(send(KeyInput{kEscape, true}).kind, ControlFlow::Kind::Exit);
  EXPECT_FALSE(window.fullscreen);
  EXPECT_EQ(stored(), std::nullopt);
  send(KeyInput{kEscape, false});  // key-up: ignored
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(send(KeyInput{kEscape, true}).kind, ControlFlow::Kind::Exit);
  EXPECT_EQ(stored(), R"({"button":"Cancel","dismissed":true})");
}

TEST_F(LoopTest, NativeEscapeKeepsTheRunWhenEscapeMustNotClose) {
  state.escape_closes = false;
  window.fullscreen = true;
  send(KeyInput{kEscape, true});
  EXPECT_FALSE(window.fullscreen);
  // With escape_closes off, Escape in a normal window neither ends the run nor stores anything.
  EXPECT_NE(send(KeyInput{kEscape, true}).kind, ControlFlow::Kind::Exit);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(LoopTest, F11TogglesFullscreen) {
  send(KeyInput{kF11, true});
  EXPECT_TRUE(window.fullscreen);
  send(KeyInput{kF11, true});
  EXPECT_FALSE(window.fullscreen);
}

TEST_F(LoopTest, ActionsRunInArrivalOrderAndOddOnesAreDropped) {
  StderrCapture err;
  state.pending->push({{"_action", "setTitle"}, {"title", "one"}});
  // A non-string action and a message without _action are dropped without a line. Minimize is
  // logged and then rejected as unknown because names match exactly, so only the lowercase one
  // minimises the window.
  state.pending->push({{"_action", 5}});
  state.pending->push({{"noaction", true}});
  state.pending->push({{"_action", "Minimize"}});
  state.pending->push({{"_action", "minimize"}});
  send(EndOfBatch{});
  EXPECT_EQ(window.title, "one");
  EXPECT_EQ(window.minimized, 1);
  EXPECT_EQ(err.text(),
            "DEBUG: Received IPC action: setTitle\n"
            "DEBUG: Received IPC action: Minimize\n"
            "DEBUG: Unknown action: Minimize\n"
            "DEBUG: Received IPC action: minimize\n");
}

TEST_F(LoopTest, FailureInsideDispatchIsReportedAndTheLoopGoesOn) {
  StderrCapture err;
  window.throw_on_title = true;
  state.pending->push({{"_action", "setTitle"}, {"title", "x"}});
  state.pending->push({{"_action", "maximize"}});
  // The throwing setTitle is reported, and the loop still runs maximize and does not exit.
  EXPECT_NE(send(EndOfBatch{}).kind, ControlFlow::Kind::Exit);
  EXPECT_TRUE(window.maximized);
  EXPECT_NE(err.text().find("Window operation 'setTitle' panicked: Any { .. }\n"), std::string::npos);
}

// Size reports of the message page: obeyed with autoSize only, and never past
// what the monitor's work area holds.
TEST_F(LoopTest, SizeReportsFitTheWindowWithinTheWorkArea) {
  window.max_inner = {1000, 700};
  const nlohmann::json reports[] = {
      {{"_resize", true}, {"width", 500}, {"height", 300}},
      {{"_resize", true}, {"width", 1200}, {"height", 800}},
      {{"_resize", true}, {"width", "wide"}, {"height", 300}},
      {{"_resize", true}, {"width", 0}, {"height", 300}},
      {{"_resize", true}, {"height", 300}},
  };
  for (const auto& report : reports) state.pending->push(report);
  send(EndOfBatch{});
  // Without auto_size every report is ignored.
  EXPECT_TRUE(window.sizes.empty()) << "without autoSize";

  state.auto_size = true;
  for (const auto& report : reports) state.pending->push(report);
  send(EndOfBatch{});
  // Worked case: 500x300 fits and is used as is, and 1200x800 is cut to the work area's 1000x700.
  // The text width, zero width and missing width are each skipped, and no report stores a result.
  EXPECT_EQ(window.sizes, (std::vector<std::pair<double, double>>{{500, 300}, {1000, 700}}));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(LoopTest, PageProcessEndingReloadsOnceThenCloses) {
  StderrCapture err;
  // The first ending of the page process reloads the page and keeps the run; a second one closes
  // with the first close button, Yes, and closed set.
  EXPECT_NE(send(WebProcessEnded{"crashed"}).kind, ControlFlow::Kind::Exit);
  EXPECT_EQ(view.reloads, 1);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(send(WebProcessEnded{"crashed"}).kind, ControlFlow::Kind::Exit);
  EXPECT_EQ(view.reloads, 1);
  EXPECT_EQ(stored(), R"({"button":"Yes","closed":true})");
  EXPECT_EQ(err.text(),
            "The web view's page process ended (crashed); showing the page again\n"
            "The web view's page process ended again (crashed); closing\n");
}

TEST_F(LoopTest, PageEscapeEndsTheRunWithoutDebugInfo) {
  state.debug_info = DebugInfo{"x", 1, 1, false};
  StderrCapture err;
  state.pending->push({{"_action", "escape"}});
  EXPECT_EQ(send(EndOfBatch{}).kind, ControlFlow::Kind::Exit);
  // Debug info is set here, yet the dismissed result comes without it.
  EXPECT_EQ(stored(), R"({"button":"Cancel","dismissed":true})");
}

TEST_F(LoopTest, AppEventsBecomeGuardedScriptsAndNeverEndTheRun) {
  state.reply_guard = "if(ok)";
  // A passed deadline ends the run on a common event, so this shows that app events skip that
  // check and only become scripts.
  state.deadline = Clock::now();  // common steps must not run for app events
  own_stream(3);
  send(AppEvent(TcpClosed{3, true}));
  ASSERT_EQ(view.scripts.size(), 1u);
  // The guard text goes in front, and the call is wrapped in braces after it, so the page runs it
  // only under its own condition.
  EXPECT_EQ(view.scripts[0], "if(ok){window._nuvapiTcpClose(3,true)}");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(LoopTest, RepliesToADocumentTheToolDoesNotListenToNeverReachTheWebView) {
  view.own_document = false;  // the page went elsewhere
  own_stream(1);
  send(AppEvent(ServiceMessage{R"({"_event":"secret"})"}));
  send(AppEvent(TcpData{"stream data", 1}));
  EXPECT_TRUE(view.scripts.empty());
  view.own_document = true;
  send(AppEvent(TcpClosed{1, false}));
  EXPECT_EQ(view.scripts.size(), 1u);
  // The web view is asked whether it still shows the tool's document once per batch that has a
  // script, three here, and scripts are dropped while it does not.
  EXPECT_EQ(view.own_document_asks, 3);  // once for each batch that had a script
}

// A message's reply as the web view would settle it: with a text, or empty
// when dropped unanswered.
class RecordedReply final : public MessageReply {
 public:
  // Logs the name with the answer, or "dropped" when destroyed unanswered, as the web view would
  // settle an empty reply.
  RecordedReply(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~RecordedReply() override {
    if (!answered_) log_.push_back(name_ + " dropped");
  }
  void answer(const std::string& text) override {
    answered_ = true;
    log_.push_back(name_ + " " + text);
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool answered_ = false;
};

TEST_F(LoopTest, CallsAnswerThroughTheirOwnMessageAndOtherMessagesSettleEmpty) {
  StderrCapture err;
  std::vector<std::string> replies;
  auto post = [&](nlohmann::json message, const char* name) {
    // Each message carries its own reply object, which the loop either answers or drops.
    state.pending->push(std::move(message), std::make_unique<RecordedReply>(replies, name));
  };
  // Refused at once: the answer comes in the same turn, with no wake-up.
  post({{"_action", "udp-send"}, {"_cbid", "a"}, {"host", "127.0.0.1"}, {"port", 70000}}, "send");
  post({{"_action", "setTitle"}, {"title", "t"}}, "window action");
  // A connect answers by script, in order with its stream's events.
  post({{"_action", "tcp-connect"}, {"_cbid", "c"}, {"host", "h"}, {"port", -1}}, "connect");
  // The same id again while the first call waits for its answer: refused
  // at once, or it would take the first one's answer.
  post({{"_action", "udp-send"}, {"_cbid", "a"}, {"host", "127.0.0.1"}, {"port", 70000}}, "again");
  view.own_document = false;
  send(EndOfBatch{});
  // No wake-up was needed, because refusals are answered within the same turn.
  EXPECT_EQ(wakes, 0);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], "window action dropped");
  EXPECT_EQ(replies[1], "connect dropped");
  // The second call reusing id "a" is refused with "call id in use" while the first still awaits
  // its answer.
  EXPECT_EQ(replies[2], "again [0,\"a\",\"call id in use\"]");
  // Its own document gets it, whatever the web view shows now.
  EXPECT_EQ(replies[3].rfind("send [0,\"a\",\"", 0), 0u) << replies[3];
  EXPECT_TRUE(view.scripts.empty());  // the rest went to a document nobody listens to
  view.own_document = true;
  post({{"_action", "tcp-connect"}, {"_cbid", "c"}, {"host", "h"}, {"port", -1}}, "connect");
  send(EndOfBatch{});
  ASSERT_EQ(view.scripts.size(), 1u);
  // With its document shown again, a failed connect answers by a reject script, not through its
  // reply.
  EXPECT_EQ(view.scripts[0].rfind("window._nuvapiReject('c',", 0), 0u) << view.scripts[0];
}

// Records what the web view had been handed when the answer went.
class OrderedReply final : public MessageReply {
 public:
  // Logs how many scripts the web view had received when the answer went, so a test can tell
  // whether an answer overtook a script.
  OrderedReply(const FakeWebView& view, std::vector<std::string>& log) : view_(view), log_(log) {}
  ~OrderedReply() override {
    if (!answered_) log_.push_back("dropped");
  }
  void answer(const std::string& text) override {
    answered_ = true;
    log_.push_back(std::to_string(view_.scripts.size()) + " scripts before: " + text);
  }

 private:
  const FakeWebView& view_;
  std::vector<std::string>& log_;
  bool answered_ = false;
};

// Service mode: the caller's lines of a batch go to the page in one script,
// in order. A line that answers a kept request goes back through its reply
// only when the page has run every line before it; the scripts after it
// say how many such answers came before them.
TEST_F(LoopTest, ServiceLinesGoTogetherAndAnswersTakeTheRequestsReply) {
  std::vector<std::string> log;
  auto keep = [&](const char* id) {
    state.pending->keep_service_reply(id, std::make_unique<OrderedReply>(view, log));
  };
  auto post = [&](std::vector<const char*> lines) {
    for (const char* line : lines) ASSERT_TRUE(state.proxy.post(ServiceMessage{line}));
    wakes = 0;
    send(WakeUp{});
  };
  keep(R"("c1")");
  keep(R"("c2")");
  post({R"({"_cbid":"c1","result":1})", R"({"_event":"a"})", R"({"_cbid":"c2","result":2})",
        "not json", R"({"_cbid":"c1","result":3})"});
  // The first c1 line has nothing before it, so it is answered through its reply. c2's line
  // follows an event line, so its reply is dropped and the line joins the script; the repeated c1
  // line joins it too, since c1 is already settled.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "0 scripts before: service\n{\"_cbid\":\"c1\",\"result\":1}", "dropped"}));
  ASSERT_EQ(view.scripts.size(), 1u);
  // Worked case: the four lines after the first go to the page in one script, and after:1 counts
  // the one answer that went before them.
  EXPECT_EQ(view.scripts[0],
            R"(document.dispatchEvent(new CustomEvent('pavix-service',{detail:{after:1,lines:[)"
            R"("{\"_event\":\"a\"}","{\"_cbid\":\"c2\",\"result\":2}","not json",)"
            R"("{\"_cbid\":\"c1\",\"result\":3}"]}})))");

  // The page has not run the last script yet: the answer goes after it.
  keep(R"("c3")");
  // One script the page has not run yet means an answer now would overtake it, so c3's reply is
  // dropped and its line joins the next script.
  state.service_unrun->scripts = 1;
  post({R"({"_cbid":"c3"})"});
  EXPECT_EQ(log.back(), "dropped");
  ASSERT_EQ(view.scripts.size(), 2u);
  // after stays 1, because c3's line went by script and was not counted as an answer.
  EXPECT_NE(view.scripts[1].find(R"({detail:{after:1,lines:["{\"_cbid\":\"c3\"}"]})"),
            std::string::npos);
  state.service_unrun->scripts = 0;

  // A request of a document that has gone can no longer be answered, and
  // the new document counts its answers anew.
  keep(R"("c4")");
  // A new document drops the kept c4 reply and starts its count of answers at zero.
  send(DocumentStarted{});
  EXPECT_EQ(log.back(), "dropped");
  post({R"({"_cbid":"c4"})"});
  ASSERT_EQ(view.scripts.size(), 3u);
  EXPECT_NE(view.scripts[2].find("{detail:{after:0,"), std::string::npos);
}

// The page API gives up on a call after 30 seconds: a reply kept that long
// goes (settling empty), and a later answer goes by script as any line.
TEST_F(LoopTest, AServiceReplyIsKeptNoLongerThanThePageWaits) {
  std::vector<std::string> log;
  auto now = PendingActions::Clock::now();
  // The clock is replaced so the 30-second limit can be crossed without waiting.
  state.pending->now = [&now] { return now; };
  auto keep = [&](const char* id) {
    state.pending->keep_service_reply(id, std::make_unique<OrderedReply>(view, log));
  };
  keep(R"("old")");
  now += 29s;
  keep(R"("young")");
  EXPECT_TRUE(log.empty());
  now += 1s;
  // Keeping a reply also drops replies that have waited 30 seconds: old, kept 30 seconds earlier,
  // goes, and young, kept 1 second earlier, stays.
  keep(R"("new")");  // "old" has waited as long as the page does
  EXPECT_EQ(log, std::vector<std::string>{"dropped"});
  for (const char* line : {R"({"_cbid":"young","result":1})", R"({"_cbid":"old","result":2})"}) {
    ASSERT_TRUE(state.proxy.post(ServiceMessage{line}));
  }
  send(WakeUp{});
  // young is answered through its reply, while old's line, whose reply is gone, is handed to the
  // page in a script.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "dropped", "0 scripts before: service\n{\"_cbid\":\"young\",\"result\":1}"}));
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_NE(view.scripts[0].find(R"(lines:["{\"_cbid\":\"old\",\"result\":2}"])"),
            std::string::npos)
      << view.scripts[0];
  now += 30s;
  ASSERT_TRUE(state.proxy.post(ServiceMessage{R"({"_cbid":"new","result":3})"}));
  send(WakeUp{});
  // Another 30 seconds make new's reply too old when its line arrives, so it is dropped and no
  // reply is left waiting.
  EXPECT_EQ(log.back(), "dropped");
  EXPECT_FALSE(state.pending->awaits_service_answers());
}

class FakeInputWatch final : public InputWatch {
 public:
  // Records whether the loop paused or resumed the reading of the caller's lines.
  void pause() override { paused = true; }
  void resume() override { paused = false; }
  bool paused = false;
};

// A page that does not run what it was handed stops the reading of the
// caller's lines once that is more than the bound, and the reading goes on
// as soon as it has run enough of it.
TEST_F(LoopTest, ServiceInputWaitsWhileThePageHoldsTooMuch) {
  auto watch = std::make_unique<FakeInputWatch>();
  FakeInputWatch& input = *watch;
  state.service_unrun->input = std::move(watch);
  view.hold_evaluations = true;
  // Each line is a little over 256 KiB, so a batch of four adds about 1 MiB of unrun script. The
  // pause comes with the batch that takes bytes past kServiceUnrunBytes, so the overshoot stays
  // under one batch, within the 2 MiB checked below.
  const std::string line = R"({"_event":"e","pad":")" + std::string(256 << 10, 'x') + "\"}";
  std::size_t batches = 0;
  while (!input.paused) {
    // The bound makes a loop that never pauses fail instead of hanging the test.
    ASSERT_LT(batches, 100u) << "the reading was never stopped";
    for (int i = 0; i < 4; ++i) state.proxy.post(ServiceMessage{line});
    send(WakeUp{});
    ++batches;
  }
  EXPECT_GT(state.service_unrun->bytes, kServiceUnrunBytes);
  EXPECT_LT(state.service_unrun->bytes, kServiceUnrunBytes + (2u << 20));
  ASSERT_EQ(view.held_evaluations.size(), batches);
  // Running the first held script brings the total back under the bound, which resumes reading.
  view.held_evaluations[0](std::nullopt);
  EXPECT_FALSE(input.paused);
  for (std::size_t i = 1; i < batches; ++i) view.held_evaluations[i](std::nullopt);
  EXPECT_EQ(state.service_unrun->bytes, 0u);
  EXPECT_EQ(state.service_unrun->scripts, 0u);

  // A page process that dies takes what it was handed along, whether or not
  // its evaluations ever report back.
  view.held_evaluations.clear();
  while (!input.paused) {
    for (int i = 0; i < 4; ++i) state.proxy.post(ServiceMessage{line});
    send(WakeUp{});
  }
  // Ending the page process clears the unrun counts and resumes reading at once. The evaluations
  // that report afterwards leave both counts at zero.
  send(WebProcessEnded{"crashed"});
  EXPECT_FALSE(input.paused);
  EXPECT_EQ(state.service_unrun->bytes, 0u);
  for (auto& done : view.held_evaluations) done("the page process ended");
  EXPECT_EQ(state.service_unrun->bytes, 0u);
  EXPECT_EQ(state.service_unrun->scripts, 0u);
}

TEST_F(LoopTest, MenuRequestsAreTakenOnTheNextEvent) {
  ZOOM_REQUEST = 150;
  // App events leave menu requests alone; the next common event takes them.
  send(AppEvent(TcpClosed{1, false}));  // app events leave requests alone
  EXPECT_EQ(ZOOM_REQUEST.load(), 150);
  send(TimerOrMenu{});
  EXPECT_EQ(ZOOM_REQUEST.load(), 0);
  // Taking the zoom request resets it to 0 and sets the body's zoom to that percentage.
  EXPECT_EQ(view.scripts.back(), "document.body.style.zoom = '150%';");
}

TEST_F(LoopTest, WindowInfoUsesThePageZoom) {
  ABOUT_REQUESTED = true;
  // The fake returns this as the result of the zoom query script, so the dialog shows 125%.
  view.value = "\"125%\"";
  window.geometry_value.inner_width = 1001;
  window.geometry_value.scale_factor = 1.5;
  send(TimerOrMenu{});
  ASSERT_EQ(view.scripts.size(), 2u);
  EXPECT_EQ(view.scripts[0], "document.body.style.zoom || '100%'");
  EXPECT_NE(view.scripts[1].find("Current Zoom: 125%"), std::string::npos);
  // Worked case: an inner width of 1001 physical pixels at scale 1.5 gives 1001 / 1.5 = 667.3,
  // shown as 667 logical.
  EXPECT_NE(view.scripts[1].find("Logical Size (API): 667x0 inner"), std::string::npos);
}

TEST_F(LoopTest, ScriptFailuresOfMenuCommandsAreReported) {
  StderrCapture err;
  view.fail_with = "no page";
  ZOOM_REQUEST = 1;
  send(TimerOrMenu{});
  ABOUT_REQUESTED = true;
  send(TimerOrMenu{});
  // Each failing menu script is reported with its own prefix, and the run goes on.
  EXPECT_EQ(err.text(), "Failed to set zoom: no page\nFailed to show about dialog: no page\n");
}

TEST_F(LoopTest, TeardownStopsEverythingThenWritesTheResult) {
  auto listener = std::make_shared<ListenerLink>();
  state.resources.listeners->put("L1", state.document, listener);
  auto stream = own_stream(1);
  auto fetch = std::make_shared<FetchAbort>();
  state.resources.fetches->put("f", state.document, fetch);
  state.result->value = pressed("OK");
  // Teardown stops the listener and the stream, aborts the fetch, empties all three tables and
  // writes the stored result once.
  send(Teardown{});
  EXPECT_TRUE(listener->stop()->load());
  EXPECT_TRUE(stream->stop()->load());
  EXPECT_TRUE(fetch->aborted());
  EXPECT_EQ(state.resources.listeners->size() + state.resources.streams->size() +
                state.resources.fetches->size(),
            0u);
  EXPECT_EQ(written, std::vector<std::string>{R"({"button":"OK"})"});
  // After teardown the queue refuses posts without waking the loop, so posters can tell the run is
  // over.
  EXPECT_FALSE(state.proxy.post(TcpClosed{1, false}));  // posters learn the loop has ended
  EXPECT_EQ(wakes, 0);
}

TEST_F(LoopTest, ANewDocumentEndsWhatTheOldOneOpenedAndHearsNothingOfIt) {
  auto old_stream = own_stream(1);
  auto old_fetch = std::make_shared<FetchAbort>();
  state.resources.fetches->put("f", state.document, old_fetch);
  // Posted by the old document, still waiting when the new one arrives.
  state.pending->push({{"_action", "tcp-connect"}, {"_cbid", "late"}, {"host", "h"}, {"port", 1}});
  // A new document stops the old one's stream and fetch. The old document's message still pending
  // is not carried out, as the zero count of issued streams shows.
  send(DocumentStarted{});
  EXPECT_TRUE(old_stream->stop()->load());
  EXPECT_TRUE(old_fetch->aborted());
  send(EndOfBatch{});
  EXPECT_EQ(state.resources.streams_issued, 0u) << "the old document's connect was carried out";

  // Events for the old document's stream 1 produce no script.
  send(AppEvent(TcpData{"for the old document", 1}));
  send(AppEvent(TcpClosed{1, false}));
  EXPECT_TRUE(view.scripts.empty());

  auto mine = own_stream(2);
  send(AppEvent(TcpData{"mine", 2}));
  ASSERT_EQ(view.scripts.size(), 1u);
  // The new document's own stream reaches the page and keeps running.
  EXPECT_FALSE(mine->stop()->load());
}

TEST_F(LoopTest, AStreamsBytesGoBackToItsReaderOnlyOnceThePageRanThem) {
  auto link = own_stream(1);
  // Ten bytes are counted as sent to the page and held until it has run them.
  link->backlog().sent(10);
  view.hold_after_scripts = true;  // the page is busy
  send(AppEvent(TcpData{"0123456789", 1}));
  EXPECT_EQ(link->backlog().held(), 10u);
  ASSERT_EQ(view.held_after_scripts.size(), 1u);
  // Only when the page reports the script run are the ten bytes handed back to the stream's
  // reader.
  view.held_after_scripts[0]();
  EXPECT_EQ(link->backlog().held(), 0u);
}

TEST_F(LoopTest, AClosedStreamLeavesTheTableOnceThePageWasTold) {
  own_stream(1);
  send(AppEvent(TcpClosed{1, false}));
  EXPECT_EQ(view.scripts.size(), 1u);
  // The closed stream leaves the table once its close script has been handed to the page.
  EXPECT_EQ(state.resources.streams->size(), 0u);
}

TEST_F(LoopTest, TeardownWithoutResultWritesNothing) {
  send(Teardown{});
  // With no result stored, teardown never calls write_result.
  EXPECT_TRUE(written.empty());
}

// ------------------------------------------------------------ diagnostic lines

struct KeyDiagCase {
  const char* name;
  const char* key;
  bool pressed;
  bool fullscreen_before;
  bool fullscreen_after;
  // Expected output with the switch on; with it off nothing is written.
  std::string lines;  // with the switch on
};

void PrintTo(const KeyDiagCase& c, std::ostream* os) { *os << c.name; }

class KeyDiagnostics : public LoopTest, public ::testing::WithParamInterface<KeyDiagCase> {};

TEST_P(KeyDiagnostics, KeyLinesOnlyWithTheSwitch) {
  const auto& c = GetParam();
  // Each case runs twice, with PAVIX_DEBUG absent and then empty, which counts as on, and the
  // fullscreen outcome must be the same both times.
  for (std::optional<std::string> debug : {std::optional<std::string>(), std::optional<std::string>("")}) {
    window.fullscreen = c.fullscreen_before;
    testing::DebugSwitch on_or_off(debug);
    StderrCapture err;
    send(KeyInput{c.key, c.pressed});
    EXPECT_EQ(err.text(), debug ? c.lines : "");
    EXPECT_EQ(window.fullscreen, c.fullscreen_after);
  }
}

// A key-up writes nothing even with the switch on. Escape logs only the key line, while F11 adds
// the toggle line and the direction taken.
INSTANTIATE_TEST_SUITE_P(
    Loop, KeyDiagnostics,
    ::testing::Values(
        KeyDiagCase{"f11_enters", kF11, true, false, true,
                    "\U0001F41B KeyboardInput event - physical_key: F11\n"
                    "\U0001F41B F11 pressed - toggling fullscreen\n"
                    "\U0001F41B Entering fullscreen\n"},
        KeyDiagCase{"f11_leaves", kF11, true, true, false,
                    "\U0001F41B KeyboardInput event - physical_key: F11\n"
                    "\U0001F41B F11 pressed - toggling fullscreen\n"
                    "\U0001F41B Exiting fullscreen\n"},
        KeyDiagCase{"f11_released", kF11, false, false, false, ""},
        KeyDiagCase{"escape_in_fullscreen", kEscape, true, true, false,
                    "\U0001F41B KeyboardInput event - physical_key: Escape\n"},
        KeyDiagCase{"escape", kEscape, true, false, false,
                    "\U0001F41B KeyboardInput event - physical_key: Escape\n"},
        KeyDiagCase{"letter", "a", true, false, false,
                    "\U0001F41B KeyboardInput event - physical_key: a\n"},
        KeyDiagCase{"unknown_code", "Unidentified", true, false, false,
                    "\U0001F41B KeyboardInput event - physical_key: Unidentified\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BatchDiagCase {
  const char* name;
  bool result_stored;
  std::vector<nlohmann::json> actions;
  std::string lines_on;
  std::string lines_off;
};

void PrintTo(const BatchDiagCase& c, std::ostream* os) { *os << c.name; }

class BatchDiagnostics : public LoopTest, public ::testing::WithParamInterface<BatchDiagCase> {};

TEST_P(BatchDiagnostics, EndOfBatchLines) {
  const auto& c = GetParam();
  // "1" turns the switch on here. The result is reset and the actions are pushed again before each
  // run.
  for (std::optional<std::string> debug : {std::optional<std::string>(), std::optional<std::string>("1")}) {
    state.result->value.reset();
    if (c.result_stored) state.result->value = pressed("OK");
    for (const auto& action : c.actions) state.pending->push(action);
    testing::DebugSwitch on_or_off(debug);
    StderrCapture err;
    send(EndOfBatch{});
    EXPECT_EQ(err.text(), debug ? c.lines_on : c.lines_off);
  }
}

// The received-action and test-message lines appear with the switch off too; only the lines
// starting with the bug sign depend on it.
INSTANTIATE_TEST_SUITE_P(
    Loop, BatchDiagnostics,
    ::testing::Values(
        BatchDiagCase{"nothing_to_do", false, {}, "", ""},
        BatchDiagCase{"result_stored", true, {}, "\U0001F41B MainEventsCleared: Result is set, exiting\n", ""},
        BatchDiagCase{"page_escape", false, {{{"_action", "escape"}}},
                      "DEBUG: Received IPC action: escape\n"
                      "\U0001F41B MainEventsCleared: Result is set, exiting\n",
                      "DEBUG: Received IPC action: escape\n"},
        BatchDiagCase{"test_action", false, {{{"_action", "test"}}},
                      "DEBUG: Received IPC action: test\n"
                      "DEBUG: Test IPC message received successfully!\n",
                      "DEBUG: Received IPC action: test\n"
                      "DEBUG: Test IPC message received successfully!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavix
