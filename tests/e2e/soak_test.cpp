// Load and faults end to end: one run of the real tool under thousands of
// native calls, peers that misbehave, and a caller that stops reading or
// writing early. Every peer is on loopback; every wait has a deadline.
//
// PAVIX_SOAK_CALLS sets the number of calls of the soak (default 2000, the
// count CI runs); PAVIX_SOAK_CALLS=10000 is the full soak.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "harness.hpp"
#include "soak_pages.hpp"
#include "soak_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;
using namespace pavix::soak;

constexpr int kDefaultCalls = 2000;
constexpr int kCallsInFlight = 200;
constexpr int kRounds = 4;

int soak_calls() {
  const char* text = std::getenv("PAVIX_SOAK_CALLS");
  const int calls = text ? std::atoi(text) : 0;
  return calls > 0 ? calls : kDefaultCalls;
}


std::string window_name(pid_t pid) {
  const std::string id = command_output("xdotool search --onlyvisible --pid " +
                                        std::to_string(pid) + " 2>/dev/null | head -n 1");
  return id.empty() ? std::string() : command_output("xdotool getwindowname " + id);
}

// Waits until the window of `pid` carries `title`.
bool window_titled(pid_t pid, const std::string& title, std::chrono::milliseconds limit) {
  return eventually([&] { return window_name(pid) == title; }, limit);
}

std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}





// ------------------------------------------------------------------ soak

// Workers keep CALLS_IN_FLIGHT jobs going until CALLS calls were made, in
// ROUNDS rounds with a measurement after each. A job is one UDP exchange, one
// UDP send, one HTTP fetch, one window action, or a TCP stream (connect and
// write, two calls) that must echo its text before it is closed.
const char* const kSoakPage = R"(
var CALLS = @CALLS@, IN_FLIGHT = @IN_FLIGHT@, ROUNDS = @ROUNDS@;
var UDP = @UDP@, SINK = @SINK@, TCP = @TCP@, HTTP = '@HTTP@';
var tally = { calls: 0, native: 0, resolved: 0, rejected: 0, lost: 0, windowActions: 0,
              mismatched: 0, gaveUp: 0, errors: {}, mismatches: [] };
var lastTitle = '';

function count(promise) {
  tally.native++;
  return promise.then(function (value) { tally.resolved++; return value; }, function (e) {
    var text = String(e && e.message);
    if (text.indexOf('pavix IPC timeout') === 0) tally.lost++; else tally.rejected++;
    tally.errors[text] = (tally.errors[text] || 0) + 1;
    throw e;
  });
}
function expect(ok, what) {
  if (ok) return;
  tally.mismatched++;
  if (tally.mismatches.length < 10) tally.mismatches.push(what);
}

var JOBS = [
  { calls: 1, run: function (i) {
      var text = 'u' + i;
      return count(api.udp.sendReceive('127.0.0.1', UDP, text, 15000))
          .then(function (bytes) {
            var got = decoder.decode(bytes);
            expect(got === text, text + ' answered by ' + got);
          });
  } },
  { calls: 2, run: async function (i) {
      var id = await count(api.tcp.connect('127.0.0.1', TCP, false));
      var text = 't' + i + '\n', seen = '', echoed;
      var back = new Promise(function (resolve) { echoed = resolve; });
      api.tcp.onData(id, function (data) {
        seen += data;
        if (seen.length >= text.length) echoed(seen);
      });
      try {
        await count(api.tcp.write(id, text));
        var got = await within(back, 20000, 'echo');
        expect(got === text, text + ' echoed as ' + got);
      } finally {
        api.tcp.close(id);
      }
  } },
  { calls: 1, run: function (i) {
      return count(api.http.fetch(HTTP + '/ok?' + i))
          .then(function (response) { return response.text(); })
          .then(function (body) { expect(body === 'ok ' + i, i + ' fetched ' + body); });
  } },
  { calls: 1, run: function (i) { return count(api.udp.send('127.0.0.1', SINK, 's' + i)); } },
  { calls: 1, run: function (i) {
      tally.windowActions++;
      if (i % 2) {
        lastTitle = 'soak ' + i;
        setTitle(lastTitle);
      } else {
        api.setSize(640 + (i % 7) * 8, 480);
      }
      return Promise.resolve();
  } }
];

var next = 0;
async function worker(limit) {
  while (tally.calls < limit) {
    var i = next++;
    var job = JOBS[i % JOBS.length];
    tally.calls += job.calls;
    try { await job.run(i); } catch (e) {
      if (String(e && e.message).indexOf('gave up') === 0) tally.gaveUp++;
    }
  }
}
function mark(name) {
  return ask('/mark?name=' + name + '&title=' + encodeURIComponent(lastTitle));
}

addEventListener('load', async function () {
  try {
    // The socket that sends datagrams to an address at once is opened by the
    // first and kept for the run: it belongs to the start.
    await api.udp.send('127.0.0.1', SINK, 'first');
    await mark('start');
    for (var round = 1; round <= ROUNDS; round++) {
      var workers = [];
      for (var w = 0; w < IN_FLIGHT; w++) workers.push(worker(Math.ceil(CALLS * round / ROUNDS)));
      await Promise.all(workers);
      await mark('round' + round);
    }
    await mark('end');
    report({ tally: tally });
  } catch (e) { fail(e); }
});
)";

TEST(Soak, EveryCallSettlesAndResourcesComeBack) {
  const int calls = soak_calls();
  UdpPeer udp(UdpPeer::Mode::echo);
  // Sends go elsewhere: an echo of a send could reach a later exchange that
  // got the same local port, which is how UDP is, not a fault.
  UdpPeer sink(UdpPeer::Mode::sink);
  TcpPeer tcp(TcpPeer::Mode::echo);
  HttpSite target([](const HttpRequest& request) -> HttpReply {
    if (request.path == "/ok") return {200, "text/plain", "ok " + request.query};
    return {404, "text/plain", ""};
  });

  RunPid pid;
  std::mutex lock;
  std::map<std::string, ProcessFigures> marks;
  std::optional<bool> last_title_shown;
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kSoakPage, {{"@CALLS@", std::to_string(calls)},
                                    {"@IN_FLIGHT@", std::to_string(kCallsInFlight)},
                                    {"@ROUNDS@", std::to_string(kRounds)},
                                    {"@UDP@", std::to_string(udp.port())},
                                    {"@SINK@", std::to_string(sink.port())},
                                    {"@TCP@", std::to_string(tcp.port())},
                                    {"@HTTP@", target.origin()}}))};
    }
    if (request.path != "/mark") return {404, "text/plain", ""};
    const std::string name = query_value(request.query, "name");
    ProcessFigures figures = process_figures(pid.get());
    if (name == "end") {
      // Stream readers notice their stop flag within their poll interval and
      // finished calls' threads end after posting: wait for the counts to
      // come back rather than guess how long that takes.
      ProcessFigures start;
      {
        std::lock_guard guard(lock);
        start = marks["start"];
      }
      figures = wait_for_figures(
          pid.get(),
          [&](const ProcessFigures& f) {
            return f.handles <= start.handles && f.threads <= start.threads;
          },
          20s);
      // Window actions are carried out in order: the last title stands.
      const bool shown =
          window_titled(pid.get(), url_decode(query_value(request.query, "title")), 10s);
      std::lock_guard guard(lock);
      last_title_shown = shown;
    }
    std::lock_guard guard(lock);
    marks[name] = figures;
    return json_reply(figures_json(figures));
  });

  Pavix p(json{{"url", site.origin() + "/"}}.dump() + "\n");
  pid.set(p.pid());
  // Generous for a loaded machine (the default count takes seconds), and
  // within the suite's two minutes a test for the default count.
  const auto limit = std::chrono::milliseconds(60000 + 20 * calls);
  p.wait_stdout_lines(1, limit);
  const json form = single_result_form(p, p.wait_exit(20s));
  const json& tally = form["tally"];

  std::lock_guard guard(lock);
  const ProcessFigures start = marks["start"], end = marks["end"];
  std::cout << "soak: " << tally.dump() << "\n";
  for (const auto& [name, figures] : marks) {
    std::cout << "soak: " << name << ": " << describe(figures) << "\n";
  }

  EXPECT_GE(tally.value("calls", 0), calls);
  EXPECT_EQ(tally.value("native", 0) + tally.value("windowActions", 0), tally.value("calls", 0));
  EXPECT_EQ(tally.value("resolved", 0), tally.value("native", -1)) << tally.dump(2);
  EXPECT_EQ(tally.value("rejected", -1), 0);
  EXPECT_EQ(tally.value("lost", -1), 0);
  EXPECT_EQ(tally.value("mismatched", -1), 0) << tally["mismatches"];
  EXPECT_EQ(tally.value("gaveUp", -1), 0);
  EXPECT_EQ(last_title_shown, std::optional<bool>(true));

  EXPECT_LE(end.handles, start.handles);
  EXPECT_LE(end.threads, start.threads);
  // Memory levels off: the second half of the calls adds little to what the
  // first half left (a few MiB of the allocator's and the engine's caches).
  const long half = marks["round2"].rss_kib, full = marks["round4"].rss_kib;
  EXPECT_LE(full - half, 16L * 1024) << "RSS " << half << " -> " << full << " KiB";
}

// ------------------------------------------------------------------ faults

constexpr std::size_t kFloodDatagrams = 20000;
constexpr std::size_t kFloodDatagramSize = 512;

// Stalls a TLS handshake and an HTTP body (neither awaited), floods a UDP
// listener, and keeps writing to a peer that never reads; checks between
// the faults that the tool still works, closes the stalled handshake's
// stream, and reports what it saw.
const char* const kFaultsPage = R"(
var ECHO_UDP = @ECHO_UDP@, ECHO_TCP = @ECHO_TCP@, MUTE = @MUTE@, TLS_STALL = @TLS_STALL@;
var STALL_HTTP = '@STALL_HTTP@', HEALTHY_HTTP = '@HEALTHY_HTTP@';
var MUTE_WRITES = 32, MUTE_CHUNK = 512 * 1024;
var form = {};

function exchange(text) {
  return settle(api.udp.sendReceive('127.0.0.1', ECHO_UDP, text, 15000)
                .then(function (bytes) { return decoder.decode(bytes); }));
}
async function echoStream(text) {
  var id = await api.tcp.connect('127.0.0.1', ECHO_TCP, false);
  try {
    var seen = '', echoed;
    var back = new Promise(function (resolve) { echoed = resolve; });
    api.tcp.onData(id, function (data) {
      seen += data;
      if (seen.length >= text.length) echoed(seen);
    });
    await api.tcp.write(id, text);
    return await within(back, 15000, 'echo');
  } finally {
    api.tcp.close(id);
  }
}

var tlsStalled;
async function stalls() {
  form.httpStall = 'pending';
  // The first stream of the run: its id is 1.
  tlsStalled = settle(api.tcp.connect('127.0.0.1', TLS_STALL, true));
  settle(api.http.fetch(STALL_HTTP + '/stall')).then(function (o) { form.httpStall = o; });
  form.stalled = await ask('/stalled');
}

async function flood() {
  var out = { received: 0 };
  var markerIn = false, markerSeen = function () {};
  var handle = await api.udp.listen(0, function (bytes) {
    if (bytes.length === 6 && decoder.decode(bytes) === 'marker') {
      markerIn = true;
      markerSeen();
    } else {
      out.received++;
    }
  });
  out.sent = (await ask('/flood?port=' + handle.port)).sent;
  out.exchangeDuring = await exchange('during flood');
  // A listener delivers in arrival order: once a marker sent after the
  // flood is in, all of the flood that the system kept has been delivered.
  for (var tries = 0; !markerIn && tries < 40; tries++) {
    var seen = new Promise(function (resolve) { markerSeen = resolve; });
    await api.udp.send('127.0.0.1', handle.port, 'marker');
    await within(seen, 500, 'marker').catch(function () {});
  }
  out.markerIn = markerIn;
  handle.close();
  out.figures = await ask('/figures');
  form.flood = out;
}

async function mute() {
  var out = { writes: MUTE_WRITES, resolved: 0, rejected: 0, errors: {} };
  var id = await api.tcp.connect('127.0.0.1', MUTE, false);
  var chunk = 'x'.repeat(MUTE_CHUNK);
  var writes = [];
  for (var k = 0; k < MUTE_WRITES; k++) {
    writes.push(api.tcp.write(id, chunk).then(function () { out.resolved++; }, function (e) {
      out.rejected++;
      out.errors[e.message] = (out.errors[e.message] || 0) + 1;
    }));
  }
  out.peer = await ask('/mute-full');
  out.settledBeforeClose = out.resolved + out.rejected;
  // A write is stuck now. The window still carries out window actions,
  // another stream still writes and reads, exchanges still complete.
  document.title = 'stuck writer';
  out.titleShown = (await ask('/title?expect=' + encodeURIComponent(document.title))).shown;
  out.otherStream = await settle(echoStream('other stream\n'));
  out.exchange = await exchange('while stuck');
  var before = performance.now();
  api.tcp.close(id);
  out.afterClose = await exchange('after close');
  out.closeMs = Math.round(performance.now() - before);
  await within(Promise.all(writes), 30000, 'writes after close')
      .catch(function (e) { out.unsettled = e.message; });
  form.mute = out;
}

addEventListener('load', async function () {
  try {
    await stalls();
    await flood();
    await mute();
    // Closing the stream whose handshake hangs ends the handshake.
    api.tcp.close(1);
    form.tlsStall = await within(tlsStalled, 15000, 'handshake').catch(function (e) {
      return e.message;
    });
    form.httpAfter = await settle(api.http.fetch(HEALTHY_HTTP + '/ok')
                                  .then(function (response) { return response.text(); }));
    form.figures = await ask('/figures');
    var button = document.getElementById('done');
    button.addEventListener('click', function () { report(form); });
    button.focus();
    window.ipc.postMessage(JSON.stringify({ _action: 'faults-ready' }));
  } catch (e) { fail(e); }
});
)";

// Presses Return in the window (its focused button) until a result is out;
// a press can be lost while another window has the keyboard.
bool press_button(Pavix& p) {
  return press_until(p.window_id(), "Return", [&] { return !p.out().empty(); }, 2s);
}

TEST(Faults, MisbehavingPeersLeaveTheToolWorking) {
  UdpPeer udp(UdpPeer::Mode::echo);
  TcpPeer echo(TcpPeer::Mode::echo);
  TcpPeer mute(TcpPeer::Mode::mute);
  TcpPeer tls(TcpPeer::Mode::tls_stall);
  HttpSite stall_http(
      [](const HttpRequest&) {
        return HttpReply{200, "text/plain", std::string(4096, 's')};
      },
      HttpSite::Answers::stalling);
  HttpSite healthy([](const HttpRequest&) { return HttpReply{200, "text/plain", "ok"}; });

  RunPid pid;
  std::mutex lock;
  ProcessFigures before_flood;
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kFaultsPage, {{"@ECHO_UDP@", std::to_string(udp.port())},
                                      {"@ECHO_TCP@", std::to_string(echo.port())},
                                      {"@MUTE@", std::to_string(mute.port())},
                                      {"@TLS_STALL@", std::to_string(tls.port())},
                                      {"@STALL_HTTP@", stall_http.origin()},
                                      {"@HEALTHY_HTTP@", healthy.origin()}}))};
    }
    if (request.path == "/stalled") {
      eventually([&] { return tls.stalled() > 0 && stall_http.stalled() > 0; }, 30s);
      return json_reply({{"tls", tls.stalled() > 0}, {"http", stall_http.stalled() > 0}});
    }
    if (request.path == "/flood") {
      const auto port = static_cast<std::uint16_t>(std::stoi(query_value(request.query, "port")));
      {
        std::lock_guard guard(lock);
        before_flood = process_figures(pid.get());
      }
      return json_reply({{"sent", udp_flood(port, kFloodDatagrams, kFloodDatagramSize)}});
    }
    if (request.path == "/figures") return json_reply(figures_json(process_figures(pid.get())));
    if (request.path == "/mute-full") {
      // The writer is blocked once the peer's unread bytes stop growing.
      std::size_t last = 0;
      int steady = 0;
      const bool full = eventually(
          [&] {
            const std::size_t now = mute.unread_bytes();
            steady = now > 0 && now == last ? steady + 1 : 0;
            last = now;
            return steady >= 10;
          },
          30s);
      return json_reply({{"full", full}, {"unread", last}});
    }
    if (request.path == "/title") {
      return json_reply(
          {{"shown",
            window_titled(pid.get(), url_decode(query_value(request.query, "expect")), 10s)}});
    }
    return {404, "text/plain", ""};
  });

  Pavix p(json{{"url", site.origin() + "/"}}.dump() + "\n");
  pid.set(p.pid());
  ASSERT_TRUE(eventually(
      [&] {
        return p.err().find("Unknown action: faults-ready") != std::string::npos ||
               !p.out().empty();
      },
      100s))
      << p.err();
  ASSERT_TRUE(press_button(p)) << p.err();
  const json form = single_result_form(p, p.wait_exit(30s));
  std::cout << "faults: " << form.dump() << "\n";
  {
    std::lock_guard guard(lock);
    std::cout << "faults: before flood: " << describe(before_flood) << "\n";
  }

  EXPECT_EQ(form["stalled"], json({{"tls", true}, {"http", true}}));
  // Nothing settles the stalled fetch while its server keeps still; the run
  // ends all the same.
  EXPECT_EQ(form["httpStall"], "pending");
  EXPECT_EQ(form["tlsStall"],
            json({{"ok", false}, {"error", "the handshake process was interrupted"}}));

  const json& flood = form["flood"];
  EXPECT_EQ(flood["sent"], kFloodDatagrams);
  EXPECT_GT(flood.value("received", 0), 0);
  EXPECT_LE(flood.value("received", 0), flood.value("sent", 0));
  EXPECT_EQ(flood["markerIn"], true);
  EXPECT_EQ(flood["exchangeDuring"], json({{"ok", true}, {"value", "during flood"}}));

  const json& mute_form = form["mute"];
  EXPECT_EQ(mute_form["peer"]["full"], true);
  EXPECT_LT(mute_form.value("settledBeforeClose", 99), mute_form.value("writes", 0));
  EXPECT_EQ(mute_form["titleShown"], true);
  EXPECT_EQ(mute_form["otherStream"], json({{"ok", true}, {"value", "other stream\n"}}));
  EXPECT_EQ(mute_form["exchange"], json({{"ok", true}, {"value", "while stuck"}}));
  EXPECT_EQ(mute_form["afterClose"], json({{"ok", true}, {"value", "after close"}}));
  // Closing woke the stuck write: every write settled, the stuck ones refused.
  EXPECT_FALSE(mute_form.contains("unsettled")) << mute_form.dump();
  EXPECT_EQ(mute_form.value("resolved", 0) + mute_form.value("rejected", 0),
            mute_form.value("writes", -1));
  EXPECT_GT(mute_form.value("rejected", 0), 0);

  EXPECT_EQ(form["httpAfter"], json({{"ok", true}, {"value", "ok"}}));
}

// ------------------------------------------------------------------ caller

constexpr int kServiceActions = 200;

// A page served by its caller: it sends ACTIONS requests out, then waits for
// the caller's events until it has EXPECTED of them, and reports them both
// to the test's site and as its result.
const char* const kServicePage = R"(
var ACTIONS = @ACTIONS@, EXPECTED = @EXPECTED@;
var events = [], enough = function () {};
window._brondapiResolve = function () {};
window._brondapiReject = function () {};
window._brondapiEvent = function (message) {
  events.push(message._event);
  if (events.length >= EXPECTED) enough();
};
addEventListener('load', async function () {
  try {
    for (var i = 0; i < ACTIONS; i++) {
      window.ipc.postMessage(JSON.stringify({ _action: 'caller-call', _cbid: String(i) }));
    }
    await ask('/posted');
    var arrived = new Promise(function (resolve) {
      enough = resolve;
      if (events.length >= EXPECTED) resolve();
    });
    await within(arrived, 15000, 'events').catch(function () {});
    var form = { events: events };
    await ask('/final?form=' + encodeURIComponent(JSON.stringify(form)));
    report(form);
  } catch (e) { fail(e); }
});
)";

// What the caller did with the tool's standard output (and error).
enum class Output { kept, reader_gone, closed };

struct CallerCase {
  const char* name;
  std::string tail;  // the last bytes on standard input, without a line feed
  json events;       // what the page receives
  Output output;
};

void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.name; }

class Caller : public ::testing::TestWithParam<CallerCase> {};

// The page's requests among the lines (the title watcher's setTitle goes out
// too).
std::size_t caller_calls(const std::vector<std::string>& lines) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.find("\"caller-call\"") != std::string::npos;
  return count;
}

// Starts the tool with standard output a pipe whose reader has already
// gone (a caller that closed its end early), or with standard output and
// error closed outright.
std::string output_wrapper(const TempDir& dir, Output output) {
  const std::string redirect =
      output == Output::reader_gone ? "exec > >(exit 0)\nwait $!\n" : "exec >&- 2>&-\n";
  const auto path =
      dir.write("pavix-wrapper", "#!/bin/bash\n" + redirect + "exec \"$PAVIX_UNDER_TEST\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

std::string descriptor_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

TEST_P(Caller, EndsInputMidLineOrStopsReadingAndTheRunStillEnds) {
  const CallerCase& c = GetParam();
  Handed<bool> posted, input_closed;
  std::mutex lock;
  std::string final_form;
  HttpSite site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      return {200, "text/html; charset=utf-8",
              page(fill(kServicePage, {{"@ACTIONS@", std::to_string(kServiceActions)},
                                       {"@EXPECTED@", std::to_string(c.events.size())}}))};
    }
    if (request.path == "/posted") {
      posted.set(true);
      return json_reply(input_closed.wait(60s).has_value());
    }
    if (request.path == "/final") {
      std::lock_guard guard(lock);
      final_form = url_decode(query_value(request.query, "form"));
      return json_reply(true);
    }
    return {404, "text/plain", ""};
  });

  TempDir dir;
  RunOptions options;
  if (c.output != Output::kept) {
    options.binary = output_wrapper(dir, c.output);
    options.env["PAVIX_UNDER_TEST"] = pavix_binary();
  }
  Pavix p(json{{"url", site.origin() + "/"}, {"service", true}}.dump() + "\n", options);
  if (c.output == Output::reader_gone) {
    // Nobody is left to serve the page: the run ends at once instead of
    // holding a window open for nobody.
    ASSERT_EQ(p.wait_exit(60s), std::optional<int>(0)) << p.err();
    EXPECT_NE(p.err().find("Warning: standard output was closed by its reader; ending the run\n"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.out(), "");
    input_closed.set(true);  // a page request still waiting gets its answer
    return;
  }
  ASSERT_TRUE(posted.wait(60s)) << p.err();
  if (c.output == Output::closed) {
    // The numbers of closed standard streams must stay taken; otherwise the
    // next descriptor opened (the display connection, say) gets them and
    // the page's requests are written into it.
    EXPECT_EQ(descriptor_target(p.pid(), 1), "/dev/null");
    EXPECT_EQ(descriptor_target(p.pid(), 2), "/dev/null");
  }
  if (c.output == Output::kept) {
    ASSERT_TRUE(eventually([&] { return caller_calls(p.out_lines()) >= kServiceActions; }, 30s))
        << p.out().size() << " bytes out";
  }
  p.write_stdin("{\"_event\":\"one\"}\n" + c.tail);
  p.close_stdin();
  input_closed.set(true);

  const auto status = p.wait_exit(60s);
  ASSERT_EQ(status, std::optional<int>(0)) << p.err();
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(json::parse(final_form, nullptr, false), json({{"events", c.events}}));
  }
  const auto lines = p.out_lines();
  if (c.output != Output::kept) {
    EXPECT_EQ(p.out(), "");
    return;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(caller_calls(lines), static_cast<std::size_t>(kServiceActions));
  EXPECT_EQ(json::parse(lines.back(), nullptr, false),
            json({{"button", "done"}, {"form", {{"events", c.events}}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, Caller,
    ::testing::Values(
        CallerCase{
            "last_line_without_line_feed", "{\"_event\":\"two\"}", {"one", "two"}, Output::kept},
        CallerCase{"cut_inside_json", "{\"_event\":\"tw", {"one"}, Output::kept},
        CallerCase{"cut_inside_a_character", "{\"_event\":\"\xc3", {"one"}, Output::kept},
        CallerCase{"stdout_reader_gone", "", json::array(), Output::reader_gone},
        CallerCase{
            "stdout_and_stderr_closed", "{\"_event\":\"two\"}", {"one", "two"}, Output::closed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavix::e2e
