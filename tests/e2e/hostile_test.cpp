// What a hostile page, app or caller can try, each against the real binary
// under Xvfb: a page reaching foreign documents and frames, wrapping ports
// and ids, outgrowing the screens and the title bar; a caller naming FIFOs
// and devices, asking for unheard addresses, never reading standard error.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "page_api_support.hpp"
#include "window_menu_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;

std::string make_fifo(const TempDir& dir, const std::string& name) {
  const std::string path = (dir.path() / name).string();
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// The page API, storage, channel and caller's script as a document sees them.
constexpr const char* kWhatTheDocumentHas =
    "return [typeof window.nuvapi, typeof window.pavix, typeof window.ipc,"
    " typeof window.pavixConfig, String(window.secret)];";

TEST(HostilePage, CannotWrapPortsOrOutgrowTheScreensOrTheTitleBar) {
  PageServer app;
  app.page("/", driven_page("Start"));
  TempDir dir;
  const std::string fifo = make_fifo(dir, "icon.png");

  Pavix p(line({{"url", app.url("/")},
                {"size", {{"width", 1000000000}, {"height", 1000000000}}},
                {"icon", fifo},
                {"initScriptPath", "/dev/zero"},
                {"initScript", "window.secret = 'token';"},
                {"timeout", 110}}));
  // Neither waits for a writer nor reads without end; the run goes on.
  EXPECT_TRUE(p.wait_stderr("Failed to load icon " + fifo + ": not a regular file\n", 10s))
      << p.err();
  EXPECT_TRUE(p.wait_stderr(
      "Warning: could not read init_script_path /dev/zero: not a regular file\n", 10s))
      << p.err();
  XWindow window{p.window_id()};
  ASSERT_FALSE(window.id.empty()) << p.err();
  const XWindow::Rect screen = root_rect();
  EXPECT_LE(window.client().width, screen.width) << describe(window.client());
  EXPECT_LE(window.client().height, screen.height) << describe(window.client());
  EXPECT_EQ(app.eval(kWhatTheDocumentHas),
            json({"object", "object", "object", "object", "token"}));

  // Out-of-range ports and ids that were never issued are refused, never
  // wrapped onto port 25, a random port or stream 1.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"nuvapi.tcp.connect('127.0.0.1', 25 + 65536)",
       "Invalid port 65561: a port is a whole number from 0 to 65535"},
      {"nuvapi.udp.listen(70000, () => {})",
       "Invalid port 70000: a port is a whole number from 0 to 65535"},
      {"nuvapi.udp.listen('abc', () => {})",
       "Invalid port (a string): a port is a whole number from 0 to 65535"},
      {"nuvapi.udp.send('127.0.0.1', -1, 'x')",
       "Invalid port -1: a port is a whole number from 0 to 65535"},
      {"nuvapi.tcp.write(4294967297, 'x')", "Stream 4294967297 not found"},
      {"nuvapi.tcp.upgradeTLS(1, 'h')", "Stream 1 not found"},
  };
  for (const auto& [call, error] : refused) {
    EXPECT_EQ(app.eval("return await " + call + ".then(() => 'started', e => e.message);"), error)
        << call;
  }

  // A window as large and as far away as a page can ask stays on the screens;
  // a 17-million-character title reaches the title bar cut short.
  app.eval("nuvapi.setSize(1e9, 1e9); nuvapi.setPosition(1e9, 1e9);"
           "document.title = 'x'.repeat(17e6);");
  EXPECT_TRUE(eventually([&] { return window.name().size() == 4096; })) << window.name().size();
  const XWindow::Rect frame = window.frame();
  EXPECT_LT(frame.x, screen.x + screen.width) << describe(frame);
  EXPECT_LT(frame.y, screen.y + screen.height) << describe(frame);
  EXPECT_LE(window.client().width, screen.width) << describe(window.client());
  EXPECT_EQ(app.eval("return typeof nuvapi;"), "object") << "still running";

  app.eval_last("ipc.postMessage(JSON.stringify({button: 'app'}));");
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(p.out(), "{\"button\":\"app\"}\n");
}

TEST(HostilePage, ForeignDocumentGetsNothingAndFramesAreNeverHeard) {
  // The start address redirects to another origin (the one way a foreign
  // document is shown): it gets neither the page API nor the caller's script
  // nor the channel. It then frames the app's own page, which tries to answer.
  PageServer app;
  PageServer foreign;  // 127.0.0.1 on another port: WebKit's patterns know no port
  app.page("/home", answering_html("{button: 'home'}"));
  app.page("/framed", R"(<script>
    parent.postMessage(JSON.stringify([typeof window.ipc, typeof window.nuvapi]), '*');
    try { ipc.postMessage(JSON.stringify({button: 'Framed'})); } catch (e) {}
    document.dispatchEvent(new CustomEvent('pavix-ipc', {detail: '{"button":"Forged"}'}));
  </script>)");
  foreign.page("/", driven_page("Foreign"));
  Pavix p(line({{"url", app.url("/redirect?" + foreign.url("/"))},
                {"initScript", "window.secret = 'token';"},
                {"timeout", 60}}));
  EXPECT_EQ(foreign.eval(kWhatTheDocumentHas),
            json({"undefined", "undefined", "undefined", "undefined", "undefined"}));
  EXPECT_EQ(foreign.eval("const said = new Promise(r => addEventListener('message',"
                         " e => r(JSON.parse(e.data))));"
                         "const frame = document.createElement('iframe');"
                         "frame.src = " + json(app.url("/framed")).dump() + ";"
                         "document.body.append(frame); return await said;"),
            json({"undefined", "undefined"}));
  foreign.navigate(app.url("/home"));
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(p.out(), "{\"button\":\"home\"}\n");
}

TEST(HostilePage, DeepActionInServiceModeIsRefusedWithoutACrash) {
  // As deep as any reader goes is written out; 100,000 arrays are refused.
  // The caller's icon is a device and its script file a FIFO: both warned.
  PageServer server;
  server.page("/", R"(<script>
    const deep = n => '{"_action":"deep","n":' + n + ',"v":' + '['.repeat(n) + ']'.repeat(n) + '}';
    ipc.postMessage(deep(127));
    ipc.postMessage(deep(100000));
    ipc.postMessage(JSON.stringify({_action: 'after'}));
    ipc.postMessage(JSON.stringify({button: 'OK'}));
  </script>)");
  TempDir dir;
  const std::string fifo = make_fifo(dir, "init.js");
  const Finished run =
      run_to_end(line({{"url", server.url("/")}, {"service", true}, {"icon", "/dev/zero"},
                       {"initScriptPath", fifo}, {"timeout", 60}}));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string shallow = "{\"_action\":\"deep\",\"n\":127,\"v\":" + std::string(127, '[') +
                              std::string(127, ']') + "}\n";
  EXPECT_EQ(run.out, shallow + "{\"_action\":\"after\"}\n{\"button\":\"OK\"}\n");
  EXPECT_NE(run.err.find("Failed to load icon /dev/zero: not a regular file\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Warning: could not read init_script_path " + fifo +
                         ": not a regular file\n"),
            std::string::npos)
      << run.err;
}

TEST(HostileCaller, NeverReadingStandardErrorStillGetsTheResult) {
  // 10,000 actions write 20,000 lines, far more than a pipe holds.
  PageServer server;
  server.page("/", "<script>for (let i = 0; i < 10000; i++) ipc.postMessage('{\"_action\":\"test\"}');"
                   "ipc.postMessage(JSON.stringify({button: 'done'}));</script>");
  RunOptions unread;
  unread.unread_stderr = true;
  Pavix p(line({{"url", server.url("/")}, {"timeout", 100}}), unread);
  ASSERT_EQ(p.wait_exit(90s), 0);
  EXPECT_EQ(p.out(), "{\"button\":\"done\"}\n");
  // What the pipe kept is whole lines.
  const std::string err = p.err();
  EXPECT_GT(err.size(), 10000u);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.find("DEBUG: Test IPC message received successfully!DEBUG"), std::string::npos);
}

TEST(HostileCaller, AddressesPavixCannotListenToAreRefusedAtStartup) {
  for (const std::string url : {"javascript:alert(1)", "data:text/html,<p>hi</p>", "about:blank"}) {
    const Finished run = run_to_end(line({{"url", url}, {"timeout", 5}}));
    EXPECT_EQ(run.status, 101) << url;
    EXPECT_EQ(run.out, "") << url;
    EXPECT_TRUE(("\n" + run.err).ends_with("\nFailed to create webview: pavix cannot listen to a page at " +
                                  url + " (use an http, https or file address)\n"))
        << run.err;
  }
}

// ------------------------------------------------------------ standard error

// What a page hands pavix, and the one line standard error then holds for
// it: a terminal's clipboard and colour commands, a forged line of pavix's
// own, C1 controls and line separators all come out as visible escapes.
struct EscapedCase {
  const char* name;
  std::string script;  // posts or logs the hostile text
  std::vector<std::string> lines;
};

const std::string kBug = "\xF0\x9F\x90\x9B ";
const std::string kForged = "Warning: standard output was closed by its reader; ending the run";

const std::vector<EscapedCase> kEscapedCases = {
    {"action_name",
     R"(ipc.postMessage(JSON.stringify({_action: 'x\u001b]52;c;QQ==\u0007\u001b[31m\n)" +
         kForged + R"('}));)",
     {"DEBUG: Received IPC action: x\\u{1b}]52;c;QQ==\\u{7}\\u{1b}[31m\\n" + kForged,
      "DEBUG: Unknown action: x\\u{1b}]52;c;QQ==\\u{7}\\u{1b}[31m\\n" + kForged}},
    {"action_c1_and_separator",
     R"(ipc.postMessage(JSON.stringify({_action: 'a\u009b31mb\u2028c\r'}));)",
     {"DEBUG: Unknown action: a\\u{9b}31mb\\u{2028}c\\r"}},
    {"console",
     R"(console.log('red\u001b[31m\r\n' + 'Warning: forged\u2029end');)",
     {kBug + "Console log: red\\u{1b}[31m\\r\\nWarning: forged\\u{2029}end"}},
    {"raw_message", R"(ipc.postMessage('\u001b]0;title\u0007\n{"button":"x"}');)",
     {kBug + "IPC message received: \\u{1b}]0;title\\u{7}\\n{\"button\":\"x\"}",
      kBug + "Page message ignored (not a result: syntax error<*>): "
             "\\u{1b}]0;title\\u{7}\\n{\"button\":\"x\"}"}},
    {"result_without_button", R"(ipc.postMessage(JSON.stringify({value: 'v\u0085'}));)",
     {kBug + "IPC message received: {\"value\":\"v\\u{85}\"}",
      kBug + "Page message ignored (not a result: missing field `button` at line 1 column <*>; "
             "a result needs a text button, an action a text _action): "
             "{\"value\":\"v\\u{85}\"}"}},
    {"action_not_a_text", R"(ipc.postMessage('{"_action":["\\u001b"]}');)",
     {kBug + "Page message ignored (its _action is not a text): {\"_action\":[\"\\u001b\"]}"}},
};

// Whether `line` is `expected`, where "<*>" in `expected` stands for any text.
bool matches(const std::string& line, const std::string& expected) {
  const std::size_t any = expected.find("<*>");
  if (any == std::string::npos) return line == expected;
  const std::string before = expected.substr(0, any), after = expected.substr(any + 3);
  return line.size() >= before.size() + after.size() && line.starts_with(before) &&
         line.ends_with(after);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TEST(HostilePage, TextItSendsReachesStandardErrorEscapedOneLineEach) {
  std::string script;
  for (const EscapedCase& c : kEscapedCases) script += c.script + "\n";
  PageServer app;
  app.page("/", "<!doctype html><meta charset=\"utf-8\"><script>\n" + script + "</script>");
  RunOptions debug;
  debug.env["PAVIX_DEBUG"] = "1";
  Pavix p(line({{"url", app.url("/")}, {"timeout", 60}}), debug);
  // Actions are carried out in order, after the intake has seen every message.
  ASSERT_TRUE(p.wait_stderr("DEBUG: Unknown action: a\\u{9b}31mb")) << p.err();
  ASSERT_TRUE(p.wait_stderr("Console log: red")) << p.err();
  command_output("wmctrl -i -c " + p.window_id());
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  const std::string err = p.err();

  const std::vector<std::string> lines = lines_of(err);
  for (const EscapedCase& c : kEscapedCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& expected : c.lines) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return matches(l, expected); }))
          << expected << "\n--- in ---\n" << err;
    }
  }
  // Nothing a terminal acts on, and no line of pavix's own that the page wrote.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    EXPECT_EQ(l.find("\xC2\x9B"), std::string::npos) << l;
    EXPECT_EQ(l.find("\xE2\x80\xA8"), std::string::npos) << l;
    EXPECT_FALSE(l.starts_with("Warning: forged") || l.starts_with(kForged)) << l;
  }
}

// ------------------------------------------------------------ the default browser

// Script navigations away (timers, a load handler, a frame of another
// origin setting top.location, a timer's window.open) start nothing; one
// real click whose handler opens 40 windows starts the browser once; a
// second click, on a link, once more.
TEST(HostilePage, StartsTheBrowserOnlyOncePerClickOfTheUser) {
  PageServer app;
  PageServer other;
  other.page("/frame", "<!doctype html><meta charset=\"utf-8\"><script>"
                       "top.location = '" + other.url("/frame-top") + "';</script>");
  const std::string cover =
      "position:fixed;left:0;top:0;width:100%;height:100%;margin:0;display:block;";
  app.page("/", fill(R"(<!doctype html><meta charset="utf-8">
<button id="burst" style="COVER">burst</button>
<a id="link" href="OTHER/link" style="COVER;display:none">link</a>
<script>
// One after the other, so that no navigation cancels the one before.
let step = 0;
function away() {
  step++;
  if (step <= 5) {
    location.href = 'OTHER/script' + step;
    setTimeout(away, 300);
    return;
  }
  window.open('OTHER/timer-popup');
  const frame = document.createElement('iframe');
  frame.src = 'OTHER/frame';
  frame.style = 'width:1px;height:1px';
  document.body.appendChild(frame);
}
addEventListener('load', () => setTimeout(away, 0));
document.getElementById('burst').addEventListener('click', () => {
  for (let i = 0; i < 40; i++) window.open('OTHER/popup' + i);
  document.getElementById('burst').style.display = 'none';
  document.getElementById('link').style.display = 'block';
});
</script>)",
                           {{"COVER", cover}, {"OTHER", other.origin()}}));
  BrowserStandIn browser;
  RunOptions run;
  browser.apply(run);
  run.env["PAVIX_DEBUG"] = "1";
  Pavix p(line({{"url", app.url("/")}, {"timeout", 110}}), run);
  const std::string refused = "Not opened in the default browser (not started by a click or key press): ";
  // (WebKit itself may block a timer's window.open before pavix is asked.)
  for (const std::string path : {"/script5", "/frame-top"}) {
    EXPECT_TRUE(p.wait_stderr(refused + other.url(path), 30s)) << path << "\n" << p.err();
  }
  XWindow window{p.window_id()};
  ASSERT_FALSE(window.id.empty()) << p.err();
  const auto client = window.client();
  const std::string click = "windowactivate --sync " + window.id + " mousemove " +
                            std::to_string(client.x + client.width / 2) + " " +
                            std::to_string(client.y + client.height / 2) + " click 1";
  ASSERT_TRUE(xdotool(click));
  EXPECT_TRUE(browser.received(other.url("/popup0"))) << p.err();
  EXPECT_TRUE(p.wait_stderr("Not opened in the default browser (one per click or key press): " +
                            other.url("/popup39")))
      << p.err();
  ASSERT_TRUE(xdotool(click));
  EXPECT_TRUE(browser.received(other.url("/link"))) << p.err();

  command_output("wmctrl -i -c " + window.id);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(browser.opened(), (std::vector<std::string>{other.url("/popup0"), other.url("/link")}));
}

// ------------------------------------------------------------ local pages

// A file address naming what is not a page file ends the run at once, with
// the reason, before the web view could start reading it.
TEST(HostileCaller, LocalFilesThatAreNotPagesAreRefusedAtStartup) {
  TempDir dir;
  const std::string fifo = make_fifo(dir, "pipe.html");
  const std::filesystem::path sparse = dir.write("huge page.html", "");
  std::filesystem::resize_file(sparse, std::uintmax_t{64} << 30);
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"file://" + fifo, "cannot show the file \"" + fifo + "\": not a regular file"},
      {"file://" + (dir.path() / "huge%20page.html").string() + "?x#y",
       "cannot show the file \"" + sparse.string() + "\": larger than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto start = std::chrono::steady_clock::now();
    const Finished run = run_to_end(line({{"url", c.url}, {"timeout", 60}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(("\n" + run.err).ends_with("\nFailed to create webview: " + c.reason + "\n"))
        << run.err;
  }
}

}  // namespace
}  // namespace pavix::e2e
