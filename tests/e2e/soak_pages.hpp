#pragma once
// What the soak and lifetime tests share: pages that report through their
// result and mark figures on the test's site, the run's process id handed to
// the site's thread, and the result's form.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "soak_support.hpp"

namespace pavix::e2e {

using nlohmann::json;
using soak::HttpReply;
using soak::HttpRequest;
using soak::ProcessFigures;

inline json figures_json(const ProcessFigures& f) {
  return {{"fds", f.fds},
          {"handles", f.handles},
          {"threads", f.threads},
          {"rssKiB", f.rss_kib},
          {"peakKiB", f.peak_kib}};
}

inline HttpReply json_reply(const json& value) { return {200, "application/json", value.dump()}; }

// A value that one thread hands to others, who wait for it.
template <class T>
class Handed {
 public:
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
    ready_.notify_all();
  }
  // The value, or nullopt when it did not come within `limit`.
  std::optional<T> wait(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    ready_.wait_for(guard, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// The process id of the run, set once it started; pages ask only after.
struct RunPid {
  Handed<pid_t> handed;
  void set(pid_t pid) { handed.set(pid); }
  pid_t get() { return handed.wait(30s).value_or(0); }
};

// The run's figures as its page marks its start and its end
// (GET /mark?name=start, then name=end). The end waits up to 10 s for
// `settled(start, now)`: what the page gave up may take a moment to go.
struct StartAndEnd {
  using Settled = std::function<bool(const ProcessFigures& start, const ProcessFigures& now)>;
  RunPid pid;
  Handed<ProcessFigures> start, end;

  HttpReply mark(const HttpRequest& request, const Settled& settled) {
    if (soak::query_value(request.query, "name") == "start") {
      const ProcessFigures now = soak::process_figures(pid.get());
      start.set(now);
      return json_reply(figures_json(now));
    }
    const ProcessFigures before = start.wait(1s).value_or(ProcessFigures{});
    const ProcessFigures now = soak::wait_for_figures(
        pid.get(), [&](const ProcessFigures& f) { return settled(before, f); }, 10s);
    end.set(now);
    return json_reply(figures_json(now));
  }
};

// One result line and nothing else on standard output; its form.
inline json single_result_form(Pavix& p, const std::optional<int>& status) {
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
inline const char* const kPageHelpers = R"(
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

inline std::string page(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>pavix soak</title>"
         "</head><body><button id=\"done\">Done</button><script>" +
         std::string(kPageHelpers) + body + "</script></body></html>";
}

}  // namespace pavix::e2e
