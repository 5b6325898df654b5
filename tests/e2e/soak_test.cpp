// Load and faults end to end: one run of the real tool under thousands of
// native calls, peers that misbehave, and a caller that stops reading or
// writing early. Every peer is on loopback; every wait has a deadline.
//
// PAVIX_SOAK_CALLS sets the number of calls of the soak (default 2000, the
// count CI runs); PAVIX_SOAK_CALLS=10000 is the full soak.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "harness.hpp"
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

json figures_json(const ProcessFigures& f) {
  return {{"fds", f.fds}, {"handles", f.handles}, {"threads", f.threads}, {"rssKiB", f.rss_kib}, {"peakKiB", f.peak_kib}};
}

std::string window_name(pid_t pid) {
  const std::string id = command_output("xdotool search --onlyvisible --pid " +
                                        std::to_string(pid) + " 2>/dev/null | head -n 1");
  return id.empty() ? std::string() : command_output("xdotool getwindowname " + id);
}

// Waits until the window of `pid` carries `title`.
bool window_titled(pid_t pid, const std::string& title, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (window_name(pid) == title) return true;
    std::this_thread::sleep_for(50ms);
  }
  return window_name(pid) == title;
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

HttpReply json_reply(const json& value) { return {200, "application/json", value.dump()}; }

// The process id of the run, known once it started; pages ask only after.
class RunPid {
 public:
  void set(pid_t pid) {
    std::lock_guard guard(lock_);
    pid_ = pid;
    known_.notify_all();
  }
  pid_t get() {
    std::unique_lock guard(lock_);
    known_.wait_for(guard, 30s, [&] { return pid_ != 0; });
    return pid_;
  }

 private:
  std::mutex lock_;
  std::condition_variable known_;
  pid_t pid_ = 0;
};

// One result line and nothing else on standard output; its form.
json single_result_form(Pavix& p, const std::optional<int>& status) {
  EXPECT_EQ(status, std::optional<int>(0)) << p.err();
  const std::string out = p.out();
  EXPECT_TRUE(!out.empty() && out.find('\n') == out.size() - 1) << "stdout: " << out;
  auto result = json::parse(out, nullptr, false);
  if (result.is_discarded() || result.value("button", "") != "done") {
    ADD_FAILURE() << "no report; stdout: " << out << "\nstderr tail: "
                  << p.err().substr(p.err().size() > 2000 ? p.err().size() - 2000 : 0);
    return json::object();
  }
  json form = result.value("form", json::object());
  EXPECT_FALSE(form.contains("failure")) << form.dump(2);
  return form;
}

// Script shared by the pages: report(form) ends the run; count(promise)
// tallies how a native call settled; within() gives up on a promise after a
// while (a guard against a lost answer, never a pause).
const char* const kPageHelpers = R"(
var api = window.nuvapi;
var decoder = new TextDecoder();
function report(form) {
  window.ipc.postMessage(JSON.stringify({ button: 'done', form: form }));
}
function fail(e) { report({ failure: String(e && e.stack || e) }); }
function settle(promise) {
  return promise.then(function (value) { return { ok: true, value: value }; },
                      function (e) { return { ok: false, error: String(e && e.message) }; });
}
function within(promise, ms, what) {
  return new Promise(function (resolve, reject) {
    var timer = setTimeout(function () { reject(new Error('gave up: ' + what)); }, ms);
    promise.then(function (v) { clearTimeout(timer); resolve(v); },
                 function (e) { clearTimeout(timer); reject(e); });
  });
}
function setTitle(title) {
  window.ipc.postMessage(JSON.stringify({ _action: 'setTitle', title: title }));
}
async function ask(path) { return (await fetch(path)).json(); }
)";

std::string page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>pavix soak</title>"
         "</head><body><button id=\"done\">Done</button><script>" +
         std::string(kPageHelpers) + body + "</script></body></html>";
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
  // Generous for a loaded machine; a lost call shows long before.
  const auto limit = std::chrono::milliseconds(60000 + 40 * calls);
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
  // Memory settles: the second half of the calls adds little to what the
  // first half left.
  const long half = marks["round2"].rss_kib, full = marks["round4"].rss_kib;
  EXPECT_LE(full - half, std::max(32L * 1024, half / 4)) << "RSS " << half << " -> " << full << " KiB";
}

}  // namespace
}  // namespace pavix::e2e
