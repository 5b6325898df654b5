// Service mode end to end: this test is the calling process. It reads the
// page's requests from pavix's standard output, answers them and pushes
// events through standard input, and the page reports what reached its
// three receiving functions.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.hpp"
#include "page_api_support.hpp"
#include "soak_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;

// Records every call of the three functions. The event "last" marks the end
// of the caller's lines; after that, keys from the test drive the page: "b"
// makes one more request, "q" ends the run with the record as the result's
// form.
const char* const kServicePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>service</title></head><body><script>
var seen = [];
window._brondapiResolve = function (id, result) {
  seen.push(['resolve', id, result === undefined ? '(undefined)' : result]);
};
window._brondapiReject = function (id, error) { seen.push(['reject', id, error]); };
window._brondapiEvent = function (msg) {
  if (msg._event === 'last') {
    ipc.postMessage(JSON.stringify({ _action: 'svc.heard', _cbid: 'c8', count: seen.length }));
    return;
  }
  seen.push(['event', msg]);
};
var asked = false;
document.addEventListener('keydown', function (e) {
  if (e.key === 'b' && !asked) {
    asked = true;
    ipc.postMessage(JSON.stringify({ _action: 'svc.bye', _cbid: 'c9' }));
  }
  if (e.key === 'q') ipc.postMessage(JSON.stringify({ button: 'done', form: { seen: seen } }));
});
ipc.postMessage(JSON.stringify({ _action: 'svc.greet', _cbid: 'c1', name: 'Zoë', n: [1, 2] }));
ipc.postMessage(JSON.stringify({ _action: 'svc.fail', _cbid: 'c2' }));
</script></body></html>)html";

// Types `key` into the focused window.
void type_key(const std::string& window, const std::string& key) {
  command_output("xdotool windowactivate --sync " + window + " windowfocus --sync " + window +
                 " key " + key);
}

enum class Mode { Url, Folder };

class ServicePipe : public ::testing::TestWithParam<Mode> {};

TEST_P(ServicePipe, CallerServesThePage) {
  PageServer server;
  TempDir content;
  json options = {{"service", true}, {"timeout", 60}};
  if (GetParam() == Mode::Url) {
    server.page("/service.html", kServicePage);
    options["url"] = server.url("/service.html");
  } else {
    content.write("service.html", kServicePage);
    options["url"] = "service.html";
    options["contentDir"] = content.path().string();
  }
  Pavix p(options.dump() + "\n");

  // Page to caller: each request as one compact line, members in name order,
  // text as UTF-8. The page API's own actions (the title watcher's setTitle)
  // come this way too instead of being carried out; this caller ignores them.
  auto requests = [&p] {
    std::vector<std::string> lines;
    for (auto& l : p.out_lines()) {
      if (l.find("\"_action\":\"svc.") != std::string::npos) lines.push_back(l);
    }
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return requests().size() >= 2; }, 30s)) << p.out() << p.err();
  EXPECT_EQ(requests()[0], "{\"_action\":\"svc.greet\",\"_cbid\":\"c1\",\"n\":[1,2],\"name\":\"Zoë\"}");
  EXPECT_EQ(requests()[1], "{\"_action\":\"svc.fail\",\"_cbid\":\"c2\"}");

  // Caller to page, in order. Blank lines and a line that is not JSON reach
  // no function and hold up nothing after them.
  p.write_stdin(
      "{\"_cbid\":\"c1\",\"result\":{\"greeting\":\"Grüß dich, Zoë ✓ 😀 100%41+%\"}}\n"
      "\n"
      " \t \n"
      "not json {\n"
      "{\"_event\":\"bad \xff\xfe\"}\n"
      "{\"_cbid\":\"c2\",\"error\":\"no such service\",\"result\":7}\n"
      "{\"_cbid\":0,\"_event\":\"tick\",\"n\":1}\n"
      "{\"_cbid\":\"c3\",\"error\":\"\"}\r\n"
      "{\"result\":\"neither a reply nor an event\"}\n"
      "{\"_event\":\"é\",\"data\":[\"ß\",null]}\n"
      "{\"_event\":\"last\"}\n");
  p.close_stdin();
  ASSERT_TRUE(eventually([&] { return requests().size() >= 3; }, 30s)) << p.out() << p.err();
  EXPECT_EQ(requests()[2], "{\"_action\":\"svc.heard\",\"_cbid\":\"c8\",\"count\":5}");
  // The line that is not UTF-8 (the options line is line 1) costs only itself.
  EXPECT_NE(p.err().find("Warning: skipped input line 6: not valid UTF-8\n"), std::string::npos)
      << p.err();

  // Input has ended, and the page still works: a request made now (the first
  // keys may come before the page has the keyboard) still goes out, and the
  // page still ends the run.
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty());
  bool asked = false;
  for (int attempt = 0; attempt < 10 && !asked; ++attempt) {
    type_key(window, "b");
    asked = eventually([&] { return requests().size() >= 4; }, 3s);
  }
  ASSERT_TRUE(asked) << p.out() << p.err();
  EXPECT_EQ(requests()[3], "{\"_action\":\"svc.bye\",\"_cbid\":\"c9\"}");
  type_key(window, "q");
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(requests().size(), 4u) << p.out();
  const auto lines = p.out_lines();
  ASSERT_FALSE(lines.empty());
  auto result = json::parse(lines.back());
  EXPECT_EQ(result["button"], "done");
  const json expected = json::parse(R"json([
    ["resolve", "c1", {"greeting": "Grüß dich, Zoë ✓ 😀 100%41+%"}],
    ["reject", "c2", "no such service"],
    ["event", {"_cbid": 0, "_event": "tick", "n": 1}],
    ["resolve", "c3", "(undefined)"],
    ["event", {"_event": "é", "data": ["ß", null]}]
  ])json");
  EXPECT_EQ(result["form"]["seen"], expected) << result.dump();
}

// A page with keys of its own: it says when its handler sees Escape, and
// "q" ends the run.
const char* const kKeysPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>keys</title></head><body><script>
window._brondapiEvent = function () {};
document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape') ipc.postMessage(JSON.stringify({ _action: 'svc.page-escape' }));
  if (e.key === 'q') ipc.postMessage(JSON.stringify({ button: 'done' }));
});
</script></body></html>)html";

struct EscapeCase {
  bool escape_closes;
  const char* line;    // what the caller reads, once per press
  bool page_sees_it;   // whether the page's own handler gets the key too
};

class ServiceEscape : public ::testing::TestWithParam<EscapeCase> {};

// In service mode Escape is the caller's to decide: it hears of each press
// as an escape line, and the run goes on. With escapeCloses false the key
// is the page's as well. Pressed the moment the window is there, as a
// person does, it has the same outcome as later.
TEST_P(ServiceEscape, ReachesTheCallerOncePerPress) {
  const EscapeCase& c = GetParam();
  TempDir content;
  content.write("index.html", kKeysPage);
  Pavix p(line({{"url", "index.html"}, {"contentDir", content.path().string()}, {"service", true},
                {"escapeCloses", c.escape_closes}, {"timeout", 60}}));
  const auto count = [&p](const std::string& wanted) {
    const auto lines = p.out_lines();
    return std::count(lines.begin(), lines.end(), wanted);
  };
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty()) << p.err();
  for (int press = 1; press <= 2; ++press) {
    type_key(window, "Escape");
    ASSERT_TRUE(eventually([&] { return count(c.line) == press; }, 10s))
        << "press " << press << "\n" << p.out() << p.err();
    if (c.page_sees_it) {
      ASSERT_TRUE(eventually([&] { return count("{\"_action\":\"svc.page-escape\"}") == press; },
                             10s))
          << p.out();
    }
  }
  type_key(window, "q");
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(count(c.line), 2) << p.out();
  EXPECT_EQ(count("{\"_action\":\"svc.page-escape\"}"), c.page_sees_it ? 2 : 0) << p.out();
  EXPECT_EQ(json::parse(p.out_lines().back()), json({{"button", "done"}})) << p.out();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ServiceEscape,
    ::testing::Values(
        EscapeCase{false, "{\"_action\":\"escape\",\"canClose\":false}", true},
        EscapeCase{true, "{\"_action\":\"escape\",\"canClose\":true}", false}),
    [](const auto& info) { return info.param.escape_closes ? "EscapeCloses" : "PageKeepsEscape"; });

// The caller reads the page's first request and ends, as a crashed caller
// would: with nobody left to read what the page asks, the run ends at once
// instead of holding a window open for nobody until its time-out.
TEST(ServiceCaller, ThatEndsEndsTheRun) {
  TempDir content;
  content.write("index.html", "<meta charset=\"utf-8\"><script>"
                              "ipc.postMessage(JSON.stringify({_action: 'svc.first'}));</script>");
  RunOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c", "\"$0\" | head -n 1", pavix_binary()};
  const auto started = std::chrono::steady_clock::now();
  const Finished run = run_to_end(line({{"url", "index.html"}, {"contentDir", content.path().string()},
                                        {"service", true}, {"timeout", 120}}),
                                  options, 60s);
  EXPECT_EQ(run.status, 0) << run.err;
  // Its first request (the title watcher's may come first).
  EXPECT_NE(run.out.find("{\"_action\":"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  EXPECT_NE(run.err.find("Warning: standard output was closed by its reader; ending the run\n"),
            std::string::npos)
      << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// Posts numbered 32 KiB requests every few milliseconds, up to COUNT, then
// ends the run with the number it posted.
const char* const kPostingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>posting</title></head><body><script>
window._brondapiEvent = function () {};
var pad = 'p'.repeat(32 << 10), n = 0;
var timer = setInterval(function () {
  for (var i = 0; i < 4 && n < COUNT; i++) {
    n++;
    ipc.postMessage(JSON.stringify({ _action: 'svc.req', n: n, pad: pad }));
  }
  if (n >= COUNT) {
    clearInterval(timer);
    ipc.postMessage(JSON.stringify({ button: 'done', form: { posted: n } }));
  }
}, 5);
</script></body></html>)html";

std::string posting_page(int count) {
  std::string page = kPostingPage;
  page.replace(page.find("COUNT"), 5, std::to_string(count));
  page.replace(page.find("COUNT"), 5, std::to_string(count));
  return page;
}

struct GoneCase {
  const char* name;
  bool close_window;  // otherwise the time-out ends it
};

class ServiceCallerThatNeverReads : public ::testing::TestWithParam<GoneCase> {};

// The page keeps posting to a caller that keeps standard output open and
// reads nothing: the window's thread never waits on the pipe, so the
// time-out or a window close still ends the run; the result line waits
// behind the page's requests a bounded while.
TEST_P(ServiceCallerThatNeverReads, CannotKeepTheRunGoing) {
  TempDir content;
  content.write("index.html", posting_page(1 << 30));
  RunOptions options;
  options.unread_stdout = true;
  json input = {{"url", "index.html"}, {"contentDir", content.path().string()}, {"service", true}};
  if (!GetParam().close_window) input["timeout"] = 3;
  Pavix p(input.dump() + "\n", options);
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty()) << p.err();
  const auto started = std::chrono::steady_clock::now();
  if (GetParam().close_window) command_output("wmctrl -i -c " + window);
  ASSERT_EQ(p.wait_exit(40s), 0) << p.err();
  // The run's own end, plus the result line's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
}

INSTANTIATE_TEST_SUITE_P(Ends, ServiceCallerThatNeverReads,
                         ::testing::Values(GoneCase{"ByItsTimeout", false},
                                           GoneCase{"ByAWindowClose", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that stalls while the page posts 64 MiB: what pavix holds stays
// near its bound (the page's channel holds the rest), and once the caller
// reads, every request comes, in order, then the result.
TEST(ServiceCaller, ThatStallsLosesNothingAndPavixStaysBounded) {
  constexpr int kRequests = 2000;
  TempDir content;
  content.write("index.html", posting_page(kRequests));
  RunOptions options;
  options.unread_stdout = true;
  Pavix p(line({{"url", "index.html"}, {"contentDir", content.path().string()}, {"service", true},
                {"timeout", 120}}),
          options);
  ASSERT_FALSE(p.window_id().empty()) << p.err();
  const long before = soak::process_figures(p.pid()).rss_kib;
  long most = before;
  const auto stall_end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < stall_end) {
    most = std::max(most, soak::process_figures(p.pid()).rss_kib);
    std::this_thread::sleep_for(100ms);
  }
  p.read_stdout();
  ASSERT_EQ(p.wait_exit(120s), 0) << p.err();
  std::cout << "stalled caller: pavix grew " << (most - before) / 1024 << " MiB\n";
  // The 16 MiB of lines that may wait, and what is on its way; without the
  // bound it grew by about 5 MiB a second.
  EXPECT_LT(most - before, 28L * 1024) << "KiB pavix grew while its caller stalled";
  int expected = 1;
  for (const auto& l : p.out_lines()) {
    if (l.find("\"svc.req\"") == std::string::npos) continue;
    ASSERT_EQ(json::parse(l)["n"], expected) << "a request lost or out of order";
    ++expected;
  }
  EXPECT_EQ(expected - 1, kRequests);
  EXPECT_EQ(json::parse(p.out_lines().back())["form"]["posted"], kRequests);
}

// Counts what reaches it and asks again as soon as each request is answered,
// recording for each answer how many pushed lines came before it.
const char* const kBusyPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>busy service</title></head><body><script>
var pushed = 0, outOfOrder = 0, asked = 0, answered = 0, wrong = 0, at = [], done = false;
function ask() {
  asked++;
  ipc.postMessage(JSON.stringify({ _action: 'svc.ask', _cbid: 'r' + asked, n: asked }));
}
window._brondapiResolve = function (id, result) {
  answered++;
  if (id !== 'r' + answered || result !== answered) wrong++;
  at.push(pushed);
  if (!done) ask();
};
window._brondapiReject = function () { wrong++; };
window._brondapiEvent = function (msg) {
  if (msg._event === 'push') {
    if (msg.i !== pushed) outOfOrder++;
    pushed++;
  } else if (msg._event === 'end') {
    done = true;
    ipc.postMessage(JSON.stringify({ button: 'done', form: {
      pushed: pushed, outOfOrder: outOfOrder, asked: asked, answered: answered, wrong: wrong,
      at: at } }));
  }
};
ask();
</script></body></html>)html";

// The caller pushes 20,000 lines in chunks and, after each chunk, answers the
// page's request: each answer must reach the page after exactly the lines
// written before it, and the page's requests must come out in order.
TEST(ServiceTraffic, PushedLinesAndAnswersKeepTheirOrder) {
  constexpr int kLines = 20000;
  constexpr int kChunk = 250;
  TempDir content;
  content.write("index.html", kBusyPage);
  Pavix p(line({{"url", "index.html"}, {"contentDir", content.path().string()}, {"service", true},
                {"timeout", 120}}));
  auto requests = [&p] {
    std::vector<json> asked;
    for (const auto& l : p.out_lines()) {
      if (l.find("\"_action\":\"svc.ask\"") != std::string::npos) asked.push_back(json::parse(l));
    }
    return asked;
  };
  ASSERT_TRUE(eventually([&] { return !requests().empty(); }, 30s)) << p.out() << p.err();
  std::vector<int> pushed_before;  // per answer, in the order written
  int pushed = 0;
  auto answer_new = [&] {
    const auto asked = requests();
    for (std::size_t n = pushed_before.size(); n < asked.size(); ++n) {
      p.write_stdin(json{{"_cbid", asked[n]["_cbid"]}, {"result", asked[n]["n"]}}.dump() + "\n");
      pushed_before.push_back(pushed);
    }
  };
  while (pushed < kLines) {
    std::string chunk;
    for (int i = 0; i < kChunk; ++i, ++pushed) {
      chunk += R"({"_event":"push","i":)" + std::to_string(pushed) + R"(,"pad":"0123456789abcdef"})" "\n";
    }
    p.write_stdin(chunk);
    answer_new();
    // The page asks again once it has the answer: the next chunk goes on
    // while it does, so each answer falls between chunks.
    ASSERT_TRUE(eventually([&] { return requests().size() > pushed_before.size(); }, 30s))
        << p.err();
  }
  p.write_stdin("{\"_event\":\"end\"}\n");
  ASSERT_EQ(p.wait_exit(120s), 0) << p.err();

  const json form = json::parse(p.out_lines().back())["form"];
  EXPECT_EQ(form["pushed"], kLines);
  EXPECT_EQ(form["outOfOrder"], 0);
  EXPECT_EQ(form["wrong"], 0);
  EXPECT_EQ(form["answered"], pushed_before.size());
  EXPECT_EQ(form["at"], json(pushed_before)) << "an answer overtook pushed lines or fell behind";
  EXPECT_EQ(pushed_before.size(), static_cast<std::size_t>(kLines / kChunk));
  // The caller's side: every request once, numbered in the order asked.
  const auto asked = requests();
  ASSERT_EQ(form["asked"], asked.size());
  for (std::size_t n = 0; n < asked.size(); ++n) {
    EXPECT_EQ(asked[n]["n"], n + 1);
    EXPECT_EQ(asked[n]["_cbid"], "r" + std::to_string(n + 1));
  }
}

// Counts pushed events, checking their order; "hold" keeps the page busy in
// a loop of its own for the given time, as a page computing something does.
const char* const kHoldingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>holding service</title></head><body><script>
var pushed = 0, outOfOrder = 0;
window._brondapiResolve = function () {};
window._brondapiReject = function () {};
window._brondapiEvent = function (msg) {
  if (msg._event === 'push') {
    if (msg.i !== pushed) outOfOrder++;
    pushed++;
  } else if (msg._event === 'hold') {
    ipc.postMessage(JSON.stringify({ _action: 'svc.holding' }));
    for (var until = Date.now() + msg.ms; Date.now() < until;) {}
  } else if (msg._event === 'count') {
    ipc.postMessage(JSON.stringify({ _action: 'svc.count', pushed: pushed,
                                     outOfOrder: outOfOrder }));
  } else if (msg._event === 'end') {
    ipc.postMessage(JSON.stringify({ button: 'done' }));
  }
};
ipc.postMessage(JSON.stringify({ _action: 'svc.ready' }));
</script></body></html>)html";

// How much a caller writing in another thread had written when nothing it
// wrote was taken for three seconds (a single slow write on a loaded
// machine can take one); 0 when it wrote `total` bytes first.
std::size_t stalled(const std::atomic<std::size_t>& written, std::size_t total) {
  for (auto seen = written.load(); written < total;) {
    std::this_thread::sleep_for(3s);
    const auto now = written.load();
    if (now == seen) return now;
    seen = now;
  }
  return 0;
}

// Writes `count` pushed events of `pad` bytes each to pavix on a thread of
// its own, counting what it wrote. Ends once it has written them all; a
// pavix that takes none for a minute is killed, which ends the writing.
class PushingCaller {
 public:
  PushingCaller(Pavix& p, int count, std::size_t pad)
      : pavix_(p), thread_([this, &p, count, pad] {
          const std::string padding(pad, 'x');
          for (int i = 0; i < count; ++i) {
            const std::string text = R"({"_event":"push","i":)" + std::to_string(i) +
                                     R"(,"pad":")" + padding + "\"}\n";
            p.write_stdin(text);
            written += text.size();
          }
          done = true;
        }) {}
  ~PushingCaller() {
    if (!eventually([this] { return done.load(); }, 60s)) ::kill(pavix_.pid(), SIGKILL);
    thread_.join();
  }
  PushingCaller(const PushingCaller&) = delete;
  PushingCaller& operator=(const PushingCaller&) = delete;

  std::atomic<std::size_t> written{0};
  std::atomic<bool> done{false};

 private:
  Pavix& pavix_;
  std::thread thread_;
};

// The caller pushes 200 MB while the page is busy: pavix stops reading, so
// the pipe fills and the caller waits, and neither pavix nor the page's
// process holds more than a few megabytes of it. Once the page is free
// again every line arrives, in order.
TEST(ServiceTraffic, ACallerPushingFasterThanThePageTakesWaits) {
  constexpr std::size_t kPad = 16 * 1024;
  constexpr int kLines = 200 * 1000 * 1000 / kPad;
  constexpr long kBoundKib = 48 * 1024;
  TempDir content;
  content.write("index.html", kHoldingPage);
  Pavix p(line({{"url", "index.html"}, {"contentDir", content.path().string()}, {"service", true},
                {"timeout", 120}}));
  auto said = [&p](const std::string& action) {
    return p.out().find("\"_action\":\"" + action + "\"") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return said("svc.ready"); }, 30s)) << p.err();
  const pid_t web = soak::web_process_of(p.pid());
  ASSERT_NE(web, 0);
  const long tool_before = soak::process_figures(p.pid()).peak_kib;
  const long web_before = soak::process_figures(web).rss_kib;

  p.write_stdin("{\"_event\":\"hold\",\"ms\":8000}\n");
  ASSERT_TRUE(eventually([&] { return said("svc.holding"); }, 30s)) << p.err();
  std::size_t stalled_at = 0;
  long web_growth = 0;
  {
    PushingCaller caller(p, kLines, kPad);
    // While the page is busy the caller comes to a stop.
    stalled_at = stalled(caller.written, kLines * kPad);
    // What the busy page's process holds of it then; once the page runs
    // again, what it makes of the lines is its own garbage, collected when
    // its engine sees fit.
    web_growth = soak::process_figures(web).rss_kib - web_before;
  }
  EXPECT_GT(stalled_at, 0u) << "the caller wrote everything while the page was busy";
  EXPECT_LT(stalled_at, 32u << 20);

  p.write_stdin("{\"_event\":\"count\"}\n");
  ASSERT_TRUE(eventually([&] { return said("svc.count"); }, 60s)) << p.err();
  const long tool_growth = soak::process_figures(p.pid()).peak_kib - tool_before;
  EXPECT_LT(tool_growth, kBoundKib) << "pavix grew by " << tool_growth / 1024 << " MiB";
  EXPECT_LT(web_growth, kBoundKib) << "the busy page's process grew by " << web_growth / 1024
                                   << " MiB";
  std::cout << "growth: pavix at its peak " << tool_growth / 1024 << " MiB, the busy page "
            << web_growth / 1024 << " MiB; the caller stopped at " << (stalled_at >> 20)
            << " MiB\n";
  p.write_stdin("{\"_event\":\"end\"}\n");
  ASSERT_EQ(p.wait_exit(60s), 0) << p.err();
  for (const auto& l : p.out_lines()) {
    if (l.find("svc.count") == std::string::npos) continue;
    const json count = json::parse(l);
    EXPECT_EQ(count["pushed"], kLines);
    EXPECT_EQ(count["outOfOrder"], 0);
  }
}

// The page's process dies while pavix holds back the caller for it: the page
// is shown again, as after any such death, and the caller's lines flow
// again, to the new document.
TEST(ServiceTraffic, APageProcessDyingWhileTheCallerWaitsEndsTheWait) {
  constexpr int kLines = 4000;
  constexpr std::size_t kPad = 16 * 1024;
  TempDir content;
  content.write("index.html", kHoldingPage);
  Pavix p(line({{"url", "index.html"}, {"contentDir", content.path().string()}, {"service", true},
                {"timeout", 120}}));
  auto said = [&p](const std::string& action) {
    const std::string out = p.out();
    std::size_t times = 0;
    for (auto at = out.find(action); at != std::string::npos; at = out.find(action, at + 1)) {
      ++times;
    }
    return times;
  };
  ASSERT_TRUE(eventually([&] { return said("svc.ready") == 1; }, 30s)) << p.err();
  const pid_t web = soak::web_process_of(p.pid());
  ASSERT_NE(web, 0);
  p.write_stdin("{\"_event\":\"hold\",\"ms\":60000}\n");
  ASSERT_TRUE(eventually([&] { return said("svc.holding") == 1; }, 30s)) << p.err();
  {
    PushingCaller caller(p, kLines, kPad);
    ASSERT_GT(stalled(caller.written, kLines * kPad), 0u) << "the caller was never held back";
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    ASSERT_TRUE(p.wait_stderr("showing the page again")) << p.err();
    ASSERT_TRUE(eventually([&] { return caller.done.load(); }, 60s))
        << "the caller is still held back; " << p.err();
  }
  ASSERT_TRUE(eventually([&] { return said("svc.ready") == 2; }, 30s)) << p.err();
  p.write_stdin("{\"_event\":\"count\"}\n");
  ASSERT_TRUE(eventually([&] { return said("svc.count") == 1; }, 30s)) << p.err();
  p.write_stdin("{\"_event\":\"end\"}\n");
  ASSERT_EQ(p.wait_exit(60s), 0) << p.err();
  EXPECT_EQ(json::parse(p.out_lines().back()), json({{"button", "done"}}));
}

// The code block of `markdown` whose first line is `first_line`.
std::string code_block(const std::string& markdown, const std::string& first_line) {
  const auto at = markdown.find("\n" + first_line + "\n");
  if (at == std::string::npos) return {};
  const auto end = markdown.find("\n```", at + 1);
  return markdown.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

// The page and the caller that docs/service-mode.md shows, run as written.
TEST(ServiceDocs, ForwardedNativeCallIsServedByTheCaller) {
  std::ifstream file(std::string(PAVIX_TEST_FIXTURES) + "/../../docs/service-mode.md");
  const std::string docs((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string page = code_block(docs, "<!-- app/index.html -->");
  const std::string caller = code_block(docs, "# caller.py");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(caller.empty());
  TempDir work;
  work.write("app/index.html", page);
  work.write("caller.py", caller);
  RunOptions options;
  options.binary = "/usr/bin/python3";
  options.args = {"caller.py", pavix_binary(), "app"};
  options.work_dir = work.path();
  const Finished run = run_to_end("", options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"button\":\"OK\",\"value\":\"served by the caller\"}\n") << run.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, ServicePipe, ::testing::Values(Mode::Url, Mode::Folder),
                         [](const auto& info) {
                           return std::string(info.param == Mode::Url ? "Url" : "Folder");
                         });

}  // namespace
}  // namespace pavix::e2e
