// What a page opens belongs to its document and stays bounded: the real tool
// against loopback peers that outlast documents, send without end, or run
// the process short of descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "soak_pages.hpp"
#include "soak_support.hpp"

namespace pavix::e2e {
namespace {

using namespace pavix::soak;

// Sends `total` bytes of text to the one client it accepts, as fast as the
// client takes them, and stops early once the client is gone.
class FloodPeer {
 public:
  explicit FloodPeer(std::size_t total) : total_(total) {
    listener_ = loopback_socket(SOCK_STREAM, port_);
    thread_ = std::thread([this] { flood(); });
  }
  ~FloodPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t sent() const { return sent_.load(); }

 private:
  void flood() {
    UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
    if (!client) return;
    client_ = client.get();
    const std::string chunk(1 << 16, 'f');
    while (sent_ < total_ && send_all(client.get(), chunk.data(), chunk.size())) {
      sent_ += chunk.size();
    }
  }

  std::size_t total_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Document 1 opens a stream and starts a fetch that never finishes, then
// goes to document 2, which tries to use the stream and waits until both
// peers saw the client leave.
const char* const kFirstDocument = R"(
(async function () {
  var id = await api.tcp.connect('127.0.0.1', @TCP@);
  var echoed = new Promise(function (resolve) { api.tcp.onData(id, resolve); });
  await api.tcp.write(id, 'hello\n');
  await within(echoed, 10000, 'echo');
  api.http.fetch('@SLOW@/slow').catch(function () {});
  while ((await ask('/state')).stalled < 1) await new Promise(function (r) { setTimeout(r, 20); });
  sessionStorage.setItem('stream', String(id));
  location.href = '/second';
})().catch(fail);
)";

const char* const kSecondDocument = R"(
(async function () {
  var id = Number(sessionStorage.getItem('stream'));
  var got = '';
  api.tcp.onData(id, function (text) { got += text; });
  var write = await settle(api.tcp.write(id, 'from the second document\n'));
  var state;
  for (var i = 0; i < 250; ++i) {
    state = await ask('/state');
    if (state.ended >= 1 && state.abandoned >= 1) break;
    await new Promise(function (r) { setTimeout(r, 20); });
  }
  report({ write: write, got: got, state: state, id: id });
})().catch(fail);
)";

TEST(Lifetimes, WhatADocumentOpenedEndsWithItAndTheNextOneCannotUseIt) {
  TcpPeer tcp(TcpPeer::Mode::echo);
  HttpSite slow([](const HttpRequest&) -> HttpReply { return {200, "text/plain", "slow body"}; },
                HttpSite::Answers::stalling);
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kFirstDocument, {{"@TCP@", std::to_string(tcp.port())},
                                         {"@SLOW@", slow.origin()}}))};
    }
    if (request.path == "/second") return {200, "text/html; charset=utf-8", page(kSecondDocument)};
    if (request.path == "/state") {
      return json_reply({{"stalled", slow.stalled()},
                         {"ended", tcp.ended()},
                         {"abandoned", slow.abandoned()}});
    }
    return {404, "text/plain", ""};
  });

  Pavix p(line({{"url", site.origin() + "/"}}));
  p.wait_stdout_lines(1, 60s);
  const json form = single_result_form(p, p.wait_exit(20s));
  EXPECT_EQ(form["write"], json({{"ok", false}, {"error", "Stream 1 not found"}})) << form.dump();
  EXPECT_EQ(form["got"], "");
  EXPECT_EQ(form["state"]["ended"], 1) << "the stream outlived its document";
  EXPECT_EQ(form["state"]["abandoned"], 1) << "the fetch outlived its document";
}

// Streams that the server ends after one line, each read to its close.
const char* const kClosedStreams = R"(
(async function () {
  for (var warm = 0; warm < 5; ++warm) await oneStream();
  await ask('/mark?name=start');
  for (var i = 0; i < @COUNT@; ++i) await oneStream();
  await ask('/mark?name=end');
  report({ streams: @COUNT@ });
})().catch(fail);

async function oneStream() {
  var id = await api.tcp.connect('127.0.0.1', @TCP@);
  await within(new Promise(function (resolve) {
    api.tcp.onData(id, function () {});
    api.tcp.onClose(id, resolve);
  }), 10000, 'close of stream ' + id);
}
)";

TEST(Lifetimes, StreamsTheServerClosedKeepNoDescriptors) {
  constexpr int kStreams = 300;
  TcpPeer tcp(TcpPeer::Mode::greet_and_close);
  StartAndEnd marks;
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kClosedStreams, {{"@TCP@", std::to_string(tcp.port())},
                                         {"@COUNT@", std::to_string(kStreams)}}))};
    }
    if (request.path != "/mark") return {404, "text/plain", ""};
    return marks.mark(request, [](const ProcessFigures& start, const ProcessFigures& now) {
      return now.handles <= start.handles;
    });
  });

  Pavix p(line({{"url", site.origin() + "/"}}));
  marks.pid.set(p.pid());
  p.wait_stdout_lines(1, 90s);
  const json form = single_result_form(p, p.wait_exit(20s));
  EXPECT_EQ(form["streams"], kStreams);
  const auto before = marks.start.wait(0s), after = marks.end.wait(0s);
  ASSERT_TRUE(before && after);
  std::cout << "closed streams: " << describe(*before) << " -> " << describe(*after) << "\n";
  EXPECT_LE(after->handles, before->handles);
}

// A page busy in a long task while its peer sends without end; it never
// registers onData, so once it runs again it holds 16 MiB and closes.
const char* const kBusyPage = R"(
(async function () {
  var id = await api.tcp.connect('127.0.0.1', @TCP@);
  var events = [];
  var closed = new Promise(function (resolve) {
    api.tcp.onError(id, function (message) { events.push(message); });
    api.tcp.onClose(id, function (hadError) { events.push('close ' + hadError); resolve(); });
  });
  // Measured from a page that has drawn: its first paint is no part of it.
  await new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); });
  await ask('/mark?name=start');
  var until = Date.now() + @BUSY_MS@;
  while (Date.now() < until) {}
  await ask('/mark?name=busy');
  var gaveUp = await within(closed, 30000, 'the close').then(function () { return false; },
                                                         function () { return true; });
  await ask('/mark?name=end');
  report({ events: events, gaveUp: gaveUp });
})().catch(fail);
)";

TEST(Lifetimes, AFloodAtABusyPageStaysBounded) {
  FloodPeer flood(std::size_t{1} << 30);
  RunPid pid;
  std::mutex lock;
  std::map<std::string, std::pair<ProcessFigures, ProcessFigures>> marks;  // tool, web process
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kBusyPage, {{"@TCP@", std::to_string(flood.port())},
                                    {"@BUSY_MS@", "6000"}}))};
    }
    if (request.path != "/mark") return {404, "text/plain", ""};
    const pid_t tool = pid.get();
    std::lock_guard guard(lock);
    marks[query_value(request.query, "name")] = {process_figures(tool),
                                                 process_figures(web_process_of(tool))};
    return json_reply(json::object());
  });

  Pavix p(line({{"url", site.origin() + "/"}}));
  pid.set(p.pid());
  p.wait_stdout_lines(1, 90s);
  const json form = single_result_form(p, p.wait_exit(20s));
  EXPECT_EQ(form["events"],
            json({"Stream 1 closed: more than 16 MiB of data arrived before a data callback was "
                  "registered",
                  "close true"}));
  EXPECT_EQ(form["gaveUp"], false) << "sent " << flood.sent();
  std::lock_guard guard(lock);
  ASSERT_EQ(marks.size(), 3u);
  const auto& [tool_start, web_start] = marks["start"];
  const auto& [tool_end, web_end] = marks["end"];
  std::cout << "flood: tool " << describe(tool_start) << " -> " << describe(tool_end)
            << "\nflood: web process " << describe(web_start) << " -> " << describe(web_end)
            << "\nflood: sent " << flood.sent() << " bytes\n";
  ASSERT_GT(web_start.rss_kib, 0);
  const long grown = (tool_end.peak_kib - tool_start.rss_kib) + (web_end.peak_kib - web_start.rss_kib);
  EXPECT_LT(grown, 64L * 1024) << "KiB grown while the peer flooded a busy page";
  EXPECT_LT(flood.sent(), std::size_t{256} << 20) << "the tool read on while the page was busy";
}

// Fetches a body and marks the end. The fetch starts once the window is on
// screen (a hidden page gets no animation frames): what showing it costs
// comes before, in both runs alike.
const char* const kFetchedBody = R"(
(async function () {
  await new Promise(function (shown) {
    requestAnimationFrame(function () { requestAnimationFrame(shown); });
  });
  var text = await (await api.http.fetch('/body')).text();
  await ask('/mark');
  report({ length: text.length, whole: text === '0123456789abcdef'.repeat(text.length / 16) });
})().catch(fail);
)";

struct FetchedBody {
  json form;
  ProcessFigures tool, web;  // once the body was read
};

// A run whose page fetches a body of `size` bytes.
FetchedBody fetch_body_run(std::size_t size) {
  std::string body;
  while (body.size() < size) body += "0123456789abcdef";
  RunPid pid;
  std::mutex lock;
  FetchedBody run;
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8", page(kFetchedBody)};
    }
    if (request.path == "/body") return {200, "text/plain", body};
    if (request.path != "/mark") return {404, "text/plain", ""};
    const pid_t tool = pid.get();
    std::lock_guard guard(lock);
    run.tool = process_figures(tool);
    run.web = process_figures(web_process_of(tool));
    return json_reply(json::object());
  });
  Pavix p(line({{"url", site.origin() + "/"}}));
  pid.set(p.pid());
  run.form = single_result_form(p, p.wait_exit(60s));
  std::lock_guard guard(lock);
  return run;
}

// A large body goes on to the page as it arrives: pavix holds a bound of
// it at a time, not the whole.
// Each process's peak is set against a run that fetches 16 bytes, which
// leaves out what the window and the page cost of themselves.
TEST(Lifetimes, ALargeFetchBodyGoesOnAsItArrives) {
  constexpr std::size_t kBody = 9 << 20;
  const FetchedBody small = fetch_body_run(16);
  const FetchedBody large = fetch_body_run(kBody);
  EXPECT_EQ(small.form["length"], 16);
  EXPECT_EQ(large.form["length"], kBody);
  EXPECT_EQ(large.form["whole"], true);
  std::cout << "large body: tool " << describe(small.tool) << " / " << describe(large.tool)
            << "\nlarge body: web process " << describe(small.web) << " / "
            << describe(large.web) << "\n";
  const long tool_grown = large.tool.peak_kib - small.tool.peak_kib;
  const long web_grown = large.web.peak_kib - small.web.peak_kib;
  EXPECT_LT(tool_grown, 6L * 1024) << "KiB the tool grew by for a 9 MiB body";
  EXPECT_LT(tool_grown + web_grown, 3L * 9 * 1024) << "KiB both grew by for a 9 MiB body";
}

// Opens streams until the system refuses one, then ends with a large result.
const char* const kManyStreams = R"(
(async function () {
  var opened = 0, refusal = '';
  for (; opened < 1000; ++opened) {
    var got = await settle(api.tcp.connect('127.0.0.1', @TCP@));
    if (!got.ok) { refusal = got.error; break; }
  }
  window.ipc.postMessage(JSON.stringify({ button: 'done', value: 'x'.repeat(2 << 20),
                                          form: { opened: opened, refusal: refusal } }));
})().catch(fail);
)";

TEST(Lifetimes, AResultStillArrivesWhenAPageUsedUpItsSockets) {
  TcpPeer tcp(TcpPeer::Mode::mute);
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/") return {404, "text/plain", ""};
    return {200, "text/html; charset=utf-8",
            page(fill(kManyStreams, {{"@TCP@", std::to_string(tcp.port())}}))};
  });
  RunOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c", "ulimit -n 1024 && exec \"$0\"", pavix_binary()};
  Pavix p(line({{"url", site.origin() + "/"}}), options);
  ASSERT_TRUE(p.wait_stdout_lines(1, 90s)) << p.err();
  ASSERT_EQ(p.wait_exit(20s), std::optional<int>(0));
  const json result = json::parse(p.out());
  EXPECT_EQ(result["value"].get<std::string>().size(), std::size_t{2} << 20);
  EXPECT_EQ(result["form"]["refusal"], "Too many open files (os error 24)");
  EXPECT_GT(result["form"]["opened"].get<int>(), 100);
}

// ------------------------------------------------------------------ reloads

// Each document opens a stream, a listener and a fetch that never finishes,
// then reloads; the test's site marks the figures along the way.
const char* const kReloadingPage = R"(
(async function () {
  var n = Number(sessionStorage.getItem('n') || '0') + 1;
  sessionStorage.setItem('n', String(n));
  var id = await api.tcp.connect('127.0.0.1', @TCP@);
  await api.tcp.write(id, 'document ' + n + '\n');
  await api.udp.listen(0, function () {});
  // Its body goes to this document in parts and stalls half way: the
  // document goes with a read of it waiting.
  api.http.fetch('@SLOW@/slow?n=' + n).catch(function () {});
  await ask('/stalled?n=' + n);
  if (n === @WARM@) await ask('/mark?name=start');
  if (n < @RELOADS@) {
    location.reload();
    return;
  }
  await ask('/mark?name=end');
  report({ documents: n });
})().catch(fail);
)";

int reload_count() {
  const char* text = std::getenv("PAVIX_SOAK_RELOADS");
  const int count = text ? std::atoi(text) : 0;
  return count > 0 ? count : 200;
}

TEST(Lifetimes, TwoHundredReloadsEndWhereTheyBegan) {
  const int reloads = reload_count();
  constexpr int kWarm = 10;  // the engine's caches fill in the first documents
  TcpPeer tcp(TcpPeer::Mode::echo);
  const std::string slow_body(4 << 20, 's');
  HttpSite slow([&](const HttpRequest&) -> HttpReply { return {200, "text/plain", slow_body}; },
                HttpSite::Answers::stalling);
  StartAndEnd marks;
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/stalled") {
      const auto n = std::stoul(query_value(request.query, "n"));
      eventually([&] { return slow.stalled() >= n; }, 10s);
      return json_reply(json::object());
    }
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kReloadingPage, {{"@TCP@", std::to_string(tcp.port())},
                                         {"@SLOW@", slow.origin()},
                                         {"@WARM@", std::to_string(kWarm)},
                                         {"@RELOADS@", std::to_string(reloads)}}))};
    }
    if (request.path != "/mark") return {404, "text/plain", ""};
    // The last document's own stream, listener and fetch are still open.
    return marks.mark(request, [](const ProcessFigures& start, const ProcessFigures& now) {
      return now.handles <= start.handles + 2 && now.threads <= start.threads + 2;
    });
  });

  Pavix p(line({{"url", site.origin() + "/"}}));
  marks.pid.set(p.pid());
  p.wait_stdout_lines(1, std::chrono::milliseconds(60000 + 400 * reloads));
  const json form = single_result_form(p, p.wait_exit(20s));
  EXPECT_EQ(form["documents"], reloads);
  const auto before = marks.start.wait(0s), after = marks.end.wait(0s);
  ASSERT_TRUE(before && after);
  std::cout << "reloads: " << describe(*before) << " -> " << describe(*after) << "\n"
            << "reloads: stream ends " << tcp.ended() << ", fetches left " << slow.abandoned()
            << " of " << slow.stalled() << "\n";
  EXPECT_LE(after->handles, before->handles + 2);
  EXPECT_LE(after->threads, before->threads + 2);
  EXPECT_LE(after->rss_kib - before->rss_kib, 32L * 1024) << "KiB grown over the reloads";
  // Every document but the last let go of its stream and its fetch.
  EXPECT_TRUE(eventually([&] { return tcp.ended() >= static_cast<std::size_t>(reloads - 1); }));
  EXPECT_GE(slow.abandoned(), static_cast<std::size_t>(reloads - 1));
}

}  // namespace
}  // namespace pavix::e2e
