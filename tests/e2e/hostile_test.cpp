// What a hostile page, app or caller can try, each against the real binary
// under Xvfb: a page reaching foreign documents and frames, wrapping ports
// and ids, outgrowing the screens and the title bar; a caller naming FIFOs
// and devices, asking for unheard addresses, never reading standard error.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "page_api_support.hpp"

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

}  // namespace
}  // namespace pavix::e2e
