// The web view as every mode sets it up: developer tools on F12, sound
// without a click, the start URL read as the web view reads it, and the
// message page heard after a jump within itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_api_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;

// ------------------------------------------------------------ developer tools

enum class Mode { Template, Url, Folder };

struct ToolsCase {
  const char* name;
  Mode mode;
};

void PrintTo(const ToolsCase& c, std::ostream* os) { *os << c.name; }

class DeveloperTools : public ::testing::TestWithParam<ToolsCase> {};

TEST_P(DeveloperTools, F12OpensThemInEveryMode) {
  PageServer server;
  TempDir folder;
  json options = {{"message", "F12"}};
  switch (GetParam().mode) {
    case Mode::Template:
      break;
    case Mode::Url:
      server.page("/", "<p>URL mode</p>");
      options["url"] = server.url("/");
      break;
    case Mode::Folder:
      folder.write("index.html", "<p>folder mode</p>");
      options["url"] = "index.html";
      options["contentDir"] = folder.path().string();
      break;
  }
  Pavix p(line(options));
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty()) << p.err();
  command_output("xdotool windowactivate --sync " + window + " key F12");
  // The inspector is a window of its own, once its web process has started.
  const std::string search = "xdotool search --onlyvisible --pid " + std::to_string(p.pid()) +
                             " --name 'Web Inspector'";
  EXPECT_TRUE(eventually([&] { return !command_output(search).empty(); }, 30s)) << p.err();
}

INSTANTIATE_TEST_SUITE_P(Modes, DeveloperTools,
                         ::testing::Values(ToolsCase{"template", Mode::Template},
                                           ToolsCase{"url", Mode::Url},
                                           ToolsCase{"folder", Mode::Folder}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ sound

TEST(WebViewMedia, SoundStartsWithoutAClick) {
  // A quarter second of a 440 Hz tone as a WAV file, played on load.
  const std::string page =
      "<script>"
      "const rate = 8000, n = rate / 4, bytes = new DataView(new ArrayBuffer(44 + n));"
      "const text = (at, s) => [...s].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));"
      "text(0, 'RIFF'); bytes.setUint32(4, 36 + n, true); text(8, 'WAVEfmt ');"
      "bytes.setUint32(16, 16, true); bytes.setUint16(20, 1, true); bytes.setUint16(22, 1, true);"
      "bytes.setUint32(24, rate, true); bytes.setUint32(28, rate, true);"
      "bytes.setUint16(32, 1, true); bytes.setUint16(34, 8, true);"
      "text(36, 'data'); bytes.setUint32(40, n, true);"
      "for (let i = 0; i < n; i++) bytes.setUint8(44 + i, 128 + 100 * Math.sin(i * 2 * Math.PI * 440 / rate));"
      "const audio = new Audio(URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'})));"
      "audio.play().then(() => sendResult('played'), (e) => sendResult(e.name));"
      "</script>";
  const json result =
      only_result(run_to_end(line({{"html", page}, {"buttons", {"played"}}, {"timeout", 60}})));
  EXPECT_EQ(result.value("button", ""), "played") << result;
}

// ------------------------------------------------------------ start URL

TEST(StartUrl, OneTheWebViewCannotLoadIsFatal) {
  for (const char* url : {"not a url", "example.com/page.html", "http://"}) {
    SCOPED_TRACE(url);
    const Finished run = run_to_end(line({{"url", url}, {"timeout", 60}}));
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Failed to create webview: not a URL the web view can load: " +
                           std::string(url) + "\n"),
              std::string::npos)
        << run.err;
  }
}

TEST(StartUrl, HostIsReadAsTheWebViewReadsIt) {
  // However the caller spells the host, the page it shows is heard, and the
  // replies to its native calls reach it.
  PageServer server;
  server.page("/data", "fetched");
  server.page("/", "<script>nuvapi.http.fetch(" + json(server.url("/data")).dump() +
                       ").then(r => r.text()).then(text => ipc.postMessage("
                       "JSON.stringify({button: 'heard', value: text})));</script>");
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"HTTP://127.0.0.1:" + port + "/", "http://127.1:" + port + "/",
                                 "http://0x7f.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    const json result = only_result(run_to_end(line({{"url", url}, {"timeout", 60}})));
    EXPECT_EQ(result, json({{"button", "heard"}, {"value", "fetched"}}));
  }
}

// ------------------------------------------------------------ page scripts

TEST(PageScripts, TemplateModeInjectsNone) {
  // The message page brings its own script; the caller's pieces and the page
  // API are for URL and folder mode only.
  const json result = only_result(run_to_end(line(
      {{"html", "<script>addEventListener('load', () => sendResult([typeof window.nuvapi,"
                " typeof window.pavix.saveData, String(window.fromInit)].join()));</script>"},
       {"initScript", "window.fromInit = 1;"},
       {"dev", true},
       {"timeout", 60}})));
  EXPECT_EQ(result.value("button", ""), "undefined,undefined,undefined") << result;
}

TEST(PageScripts, TopDocumentAloneGetsTheApiAndDevOpensTheTools) {
  // With `dev`, the page sees the synthetic F12 that asks for the developer
  // tools; it then reports what its frame and its storage look like.
  PageServer server;
  server.page("/frame", "<p>frame</p>");
  server.page("/", R"html(<iframe src="/frame"></iframe><script>
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'F12') return;
      const frame = document.querySelector('iframe').contentWindow;
      pavix.saveData('k', 5);
      const removed = pavix.removeData('k');
      ipc.postMessage(JSON.stringify({button: 'done', form: {
        key: [e.code, e.keyCode, e.which, e.bubbles, e.cancelable, e.isTrusted],
        frame: [typeof frame.nuvapi, typeof frame.pavix, typeof frame.ipc],
        removed, after: pavix.loadData('k', 'gone'), available: pavix.isAvailable()}}));
    });
  </script>)html");
  const json result =
      only_result(run_to_end(line({{"url", server.url("/")}, {"dev", true}, {"timeout", 60}})));
  EXPECT_EQ(result.value("form", json()),
            json({{"key", {"F12", 123, 123, true, true, false}},
                  {"frame", {"undefined", "undefined", "undefined"}},
                  {"removed", true},
                  {"after", "gone"},
                  {"available", true}}))
      << result;
}

// ------------------------------------------------------------ output

// The processes started by `pid` (the web view's own, for pavix).
std::vector<std::string> children_of(pid_t pid) {
  std::vector<std::string> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream list(task.path() / "children");
    for (std::string child; list >> child;) children.push_back(child);
  }
  return children;
}

std::string target_of(const std::string& pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ec).string();
}

TEST(Output, OnlyTheToolWritesToTheCallersOutput) {
  // Whatever the web view's processes print goes to standard error, never
  // among the caller's result lines.
  Pavix p(line({{"message", "output"}}));
  ASSERT_FALSE(p.window_id().empty()) << p.err();
  const std::string self = std::to_string(p.pid());
  const std::string err = target_of(self, 2);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(target_of(self, 1), err);
  std::vector<std::string> children;
  ASSERT_TRUE(eventually([&] { return (children = children_of(p.pid())).size() >= 2; }));
  for (const std::string& child : children) {
    SCOPED_TRACE(child);
    EXPECT_EQ(target_of(child, 1), err);
  }
}


// ------------------------------------------------------------ leaving the content

// A digit key follows the page's link of that number (a user's click), p
// presses the button that opens `popup` in a new window, and 0 runs `result`,
// which shows the page is still there and heard.
std::string links_page(const std::vector<std::string>& hrefs, const std::string& popup,
                       const std::string& result) {
  std::string page = "<!doctype html><meta charset=\"utf-8\"><title>links</title>";
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    page += "<a id=\"l" + std::to_string(i + 1) + "\" href=\"" + hrefs[i] + "\">link</a>";
  }
  page += "<script>"
          "addEventListener('keydown', (e) => {"
          "  const link = document.getElementById('l' + e.key);"
          "  if (link) { e.preventDefault(); link.click(); }"
          "  if (e.key === 'p') window.open('" + popup + "');"
          "  if (e.key === '0') " + result + ";"
          "});</script>";
  return page;
}

// Runs `options` with the browser stand-in, presses each key until the
// stand-in has its address, then `last` until the run ends; the result.
json follow_links(const json& options, const std::vector<std::pair<std::string, std::string>>& keys,
                  const std::string& last, const BrowserStandIn& browser) {
  RunOptions run;
  browser.apply(run);
  Pavix p(line(options), run);
  const std::string window = p.window_id();
  EXPECT_FALSE(window.empty()) << p.err();
  for (const auto& [key, url] : keys) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(press_until(window, key, [&] { return browser.received(url, 0s); })) << p.err();
  }
  EXPECT_TRUE(press_until(window, last, [&] { return !p.out().empty(); }));
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  return json::parse(p.out(), nullptr, false);
}

TEST(Navigation, LinksRedirectsAndNewWindowsOfAnAppGoToTheBrowser) {
  PageServer app;
  PageServer elsewhere;
  const std::string away = elsewhere.url("/away");
  const std::string redirected = elsewhere.url("/redirected");
  const std::string popup = elsewhere.url("/popup");
  const std::string page =
      links_page({away, app.url("/redirect?" + redirected), app.url("/second")}, popup,
                 "location.pathname === '/second' && "
                 "ipc.postMessage(JSON.stringify({button: location.pathname}))");
  app.page("/", page);
  app.page("/second", page);
  BrowserStandIn browser;
  // A link within the app is followed as ever (3), and the app still answers.
  // Only the second page answers: a 0 that reaches the first page before the
  // link's document replaces it is ignored, and the keys are pressed again.
  const json result = follow_links({{"url", app.url("/")}, {"timeout", 120}},
                                   {{"1", away}, {"2", redirected}, {"p", popup}}, "3 0", browser);
  EXPECT_EQ(result, json({{"button", "/second"}}));
  EXPECT_EQ(browser.opened(), (std::vector<std::string>{away, redirected, popup}));
}

TEST(Navigation, MessagePageLinksGoToTheBrowser) {
  // The server speaks no TLS: had the page followed the link itself, it
  // would have shown an error page instead of answering.
  PageServer elsewhere;
  const std::string web = "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/page";
  const std::string mail = "mailto:someone@example.test?subject=Hi";
  const std::string popup = elsewhere.url("/popup");
  BrowserStandIn browser;
  const json result = follow_links(
      {{"html", links_page({web, mail}, popup, "sendResult('stayed')")},
       {"buttons", {"stayed"}},
       {"timeout", 120}},
      {{"1", web}, {"2", mail}, {"p", popup}}, "0", browser);
  EXPECT_EQ(result, json({{"button", "stayed"}}));
}

// A sign-in that leaves the app for an identity provider and comes back:
// the app's login redirects to the provider (listed in navigationOrigins),
// whose page sends the window back to the app's callback, all in the
// window. The provider's page is still foreign: no page API, no init
// script, and what it posts is not heard. A link to an unrelated site goes
// to the browser as ever.
TEST(Navigation, SignInRoundTripStaysInTheWindow) {
  PageServer app;
  PageServer provider;
  PageServer unrelated;
  const std::string docs = unrelated.url("/docs");
  app.page("/", links_page({app.url("/redirect?" + provider.url("/authorize")), docs}, docs,
                           "void 0"));
  provider.page("/authorize",
                "<!doctype html><meta charset=\"utf-8\"><script>"
                "try { ipc.postMessage(JSON.stringify({button: 'provider'})); } catch (e) {}"
                "location.href = " + json(app.url("/callback")).dump() +
                " + '?code=c0de&seen=' + [typeof window.nuvapi, typeof window.fromInit].join();"
                "</script>");
  app.page("/callback", "<!doctype html><meta charset=\"utf-8\"><script>"
                        "ipc.postMessage(JSON.stringify({button: 'signed in', value: location.search"
                        " + ' ' + [typeof window.nuvapi, window.fromInit].join()}));</script>");
  BrowserStandIn browser;
  const json result = follow_links({{"url", app.url("/")},
                                    {"navigationOrigins", {provider.origin()}},
                                    {"initScript", "window.fromInit = 1;"},
                                    {"timeout", 120}},
                                   {{"2", docs}}, "1", browser);
  EXPECT_EQ(result, json({{"button", "signed in"},
                          {"value", "?code=c0de&seen=undefined,undefined object,1"}}));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{docs});
}

// The start address leads to another origin, whose document the tool does
// not listen to: the window itself takes Escape and F11 from it.
TEST(Navigation, KeysReachTheToolFromADocumentItDoesNotListenTo) {
  PageServer start;
  PageServer foreign;
  foreign.page("/page", "<!doctype html><meta charset=\"utf-8\"><script>"
                        "document.addEventListener('keydown', (e) => e.preventDefault(), true);"
                        "</script><p>foreign</p>");
  const std::string url = start.url("/redirect?" + foreign.url("/page"));

  RunOptions debug;
  debug.env["PAVIX_DEBUG"] = "1";
  {
    Pavix p(line({{"url", url}, {"timeout", 120}}), debug);
    ASSERT_TRUE(p.wait_stderr("Page load finished: " + foreign.url("/page"))) << p.err();
    const std::string window = p.window_id();
    EXPECT_TRUE(press_until(window, "Escape", [&] { return !p.out().empty(); }));
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(json::parse(p.out()), json({{"button", "Cancel"}, {"dismissed", true}}));
  }
  {
    // Unless Escape must not close: then it only leaves fullscreen.
    Pavix p(line({{"url", url}, {"escapeCloses", false}, {"timeout", 120}}), debug);
    ASSERT_TRUE(p.wait_stderr("Page load finished: " + foreign.url("/page"))) << p.err();
    const XWindow window{p.window_id()};
    EXPECT_TRUE(press_until(window.id, "F11", [&] { return window.has_state("FULLSCREEN"); }));
    EXPECT_TRUE(press_until(window.id, "Escape", [&] { return !window.has_state("FULLSCREEN"); }));
    command_output("xdotool windowactivate --sync " + window.id + " key Escape");
    command_output("wmctrl -i -c " + window.id);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(json::parse(p.out()), json({{"button", "OK"}, {"closed", true}}));
  }
}

// ------------------------------------------------------------ message page

TEST(MessagePage, AnswersAfterAJumpWithinItself) {
  const json result = only_result(run_to_end(
      line({{"html", "<a id='top'></a><script>location.hash = 'top';"
                     "addEventListener('hashchange', () => sendResult('Go'));</script>"},
            {"buttons", {"Go"}},
            {"timeout", 60}})));
  EXPECT_EQ(result.value("button", ""), "Go") << result;
}

}  // namespace
}  // namespace pavix::e2e
