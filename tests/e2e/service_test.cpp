// Service mode end to end: this test is the calling process. It reads the
// page's requests from pavix's standard output, answers them and pushes
// events through standard input, and the page reports what reached its
// three receiving functions.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "page_api_support.hpp"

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
      "{\"_cbid\":\"c2\",\"error\":\"no such service\",\"result\":7}\n"
      "{\"_cbid\":0,\"_event\":\"tick\",\"n\":1}\n"
      "{\"_cbid\":\"c3\",\"error\":\"\"}\r\n"
      "{\"result\":\"neither a reply nor an event\"}\n"
      "{\"_event\":\"é\",\"data\":[\"ß\",null]}\n"
      "{\"_event\":\"last\"}\n");
  p.close_stdin();
  ASSERT_TRUE(eventually([&] { return requests().size() >= 3; }, 30s)) << p.out() << p.err();
  EXPECT_EQ(requests()[2], "{\"_action\":\"svc.heard\",\"_cbid\":\"c8\",\"count\":5}");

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

INSTANTIATE_TEST_SUITE_P(Modes, ServicePipe, ::testing::Values(Mode::Url, Mode::Folder),
                         [](const auto& info) {
                           return std::string(info.param == Mode::Url ? "Url" : "Folder");
                         });

}  // namespace
}  // namespace pavix::e2e
