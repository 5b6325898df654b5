// Pages in URL mode get the page API: real binary, real web view, pages from a
// real HTTP server on 127.0.0.1, window facts read back through X.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "page_api_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Ends the run from the page with a result naming `button`.
void answer(PageServer& server, const std::string& button) {
  server.eval_last("ipc.postMessage(JSON.stringify({button: " + json(button).dump() + "}));");
}

json localStorage_item(PageServer& server, const std::string& key) {
  return server.eval("return localStorage.getItem(" + json(key).dump() + ");");
}

json result_of(Pavix& p) {
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  auto lines = p.out_lines();
  if (lines.empty()) return nullptr;
  return json::parse(lines.back(), nullptr, false);
}

class PageApi : public ::testing::Test {
 protected:
  // Starts pavix on the server's start page and waits for its window.
  std::unique_ptr<Pavix> start(json options = json::object(), RunOptions run = {}) {
    options["url"] = server.url("/");
    auto p = std::make_unique<Pavix>(line(options), std::move(run));
    window.id = p->window_id();
    EXPECT_FALSE(window.id.empty()) << p->err();
    return p;
  }

  PageServer server;
  XWindow window;
};

// ------------------------------------------------------------ window actions

TEST_F(PageApi, SizeSetsTheClientAreaAndPositionTheFrame) {
  server.page("/", driven_page("Geometry"));
  auto p = start();
  server.eval("nuvapi.setSize(500, 300);");
  ASSERT_TRUE(eventually([&] { return window.client().width == 500; }))
      << describe(window.client());
  EXPECT_EQ(window.client().height, 300);

  server.eval("nuvapi.setPosition(100, 80);");
  ASSERT_TRUE(eventually([&] { return window.frame().x == 100; })) << describe(window.frame());
  EXPECT_EQ(window.frame().y, 80);
  EXPECT_EQ(window.client().width, 500);
  const auto client = window.client();

  // Incomplete or mistyped parameters do nothing. The window manager applies
  // requests in order, so once the later always-on-top shows, a resize or
  // move sent before it would show too.
  server.eval("nuvapi.setSize(700); nuvapi.setSize('700', 200); nuvapi.setSize(700, null);"
              "nuvapi.setPosition(5); nuvapi.setPosition(5, '6');"
              "nuvapi.setAlwaysOnTop(true);");
  ASSERT_TRUE(eventually([&] { return window.has_state("ABOVE"); }));
  EXPECT_EQ(window.client(), client) << describe(window.client());

  // Both leave the maximised state first.
  server.eval("nuvapi.maximize();");
  ASSERT_TRUE(eventually([&] { return window.maximized(); }));
  server.eval("nuvapi.setPosition(120, 90);");
  ASSERT_TRUE(eventually([&] { return !window.maximized() && window.frame().x == 120; }))
      << describe(window.frame());
  EXPECT_EQ(window.frame().y, 90);
  server.eval("nuvapi.maximize();");
  ASSERT_TRUE(eventually([&] { return window.maximized(); }));
  server.eval("nuvapi.setSize(400, 250);");
  ASSERT_TRUE(eventually([&] { return !window.maximized() && window.client().width == 400; }))
      << describe(window.client());
  EXPECT_EQ(window.client().height, 250);
}

TEST_F(PageApi, StateActionsChangeTheRealWindow) {
  server.page("/", driven_page("States"));
  auto p = start();

  server.eval("nuvapi.setAlwaysOnTop(true);");
  ASSERT_TRUE(eventually([&] { return window.has_state("ABOVE"); }));
  server.eval("nuvapi.setAlwaysOnTop(false);");
  ASSERT_TRUE(eventually([&] { return !window.has_state("ABOVE"); }));

  const auto frame = window.frame();
  server.eval("nuvapi.maximize();");
  ASSERT_TRUE(eventually([&] { return window.maximized(); }));
  server.eval("nuvapi.maximize();");
  ASSERT_TRUE(eventually([&] { return !window.maximized(); }));
  EXPECT_TRUE(eventually([&] { return window.frame() == frame; })) << describe(window.frame());

  // Fullscreen covers the (only) monitor; asking again keeps it; a string
  // is not a boolean; leaving puts the window back where it was.
  server.eval("nuvapi.setFullscreen(true);");
  ASSERT_TRUE(eventually([&] { return window.has_state("FULLSCREEN"); }));
  const auto screen = root_rect();
  EXPECT_TRUE(eventually([&] { return window.client() == screen; })) << describe(window.client());
  EXPECT_EQ(window.frame(), screen) << "no frame around a fullscreen window";
  server.eval("nuvapi.setFullscreen(true); nuvapi.setFullscreen('false'); nuvapi.setAlwaysOnTop(true);");
  ASSERT_TRUE(eventually([&] { return window.has_state("ABOVE"); }));
  EXPECT_TRUE(window.has_state("FULLSCREEN"));
  server.eval("nuvapi.toggleFullscreen();");
  ASSERT_TRUE(eventually([&] { return !window.has_state("FULLSCREEN"); }));
  EXPECT_TRUE(eventually([&] { return window.frame() == frame; })) << describe(window.frame());
  server.eval("nuvapi.toggleFullscreen();");
  ASSERT_TRUE(eventually([&] { return window.has_state("FULLSCREEN"); }));
  EXPECT_TRUE(eventually([&] { return window.client() == screen; })) << describe(window.client());
  server.eval("nuvapi.setFullscreen(false);");
  ASSERT_TRUE(eventually([&] { return !window.has_state("FULLSCREEN"); }));

  server.eval("nuvapi.minimize();");
  ASSERT_TRUE(eventually([&] { return window.has_state("HIDDEN"); }));
}

// ------------------------------------------------------------ keys

// The page swallows every key it sees, F11 and Escape included, at the
// window (capture phase first of all), the document and the body, until it
// is told to let them go; it records each key it sees.
const char* const kGreedyPage = R"(<script>
window.seen = [];
window.greedy = true;
function swallow(e) { if (window.greedy) { e.preventDefault(); e.stopImmediatePropagation(); } }
window.addEventListener('keydown', function (e) { window.seen.push(e.key); swallow(e); }, true);
window.addEventListener('keydown', swallow);
document.addEventListener('keydown', swallow, true);
document.addEventListener('keydown', swallow);
addEventListener('DOMContentLoaded', function () { document.body.addEventListener('keydown', swallow, true); });
</script>)";

class PageKeys : public PageApi {
 protected:
  // Presses `key` in this test's window until `done` holds.
  bool press_until(const std::string& key, const std::function<bool()>& done) {
    return e2e::press_until(window.id, key, done);
  }
  size_t escapes_received(const Pavix& p) {
    return count_of(p.err(), "Received IPC action: escape\n");
  }
  size_t seen(const std::string& key) {
    return server.eval("return seen.filter(key => key === " + json(key).dump() + ").length;");
  }
};

TEST_F(PageKeys, F11AndEscapeReachTheToolThoughThePageCancelsThem) {
  server.page("/", driven_page("Keys", kGreedyPage));
  auto p = start();
  // An ordinary key reaches the page once it has the keyboard.
  ASSERT_TRUE(press_until("a", [&] { return seen("a") > 0; }));
  ASSERT_TRUE(press_until("F11", [&] { return window.has_state("FULLSCREEN"); })) << p->err();
  // In fullscreen, Escape only leaves fullscreen.
  ASSERT_TRUE(press_until("Escape", [&] { return !window.has_state("FULLSCREEN"); })) << p->err();
  ASSERT_EQ(escapes_received(*p), 1u);
  ASSERT_TRUE(press_until("Escape", [&] { return !p->out().empty(); }));
  EXPECT_EQ(result_of(*p), json({{"button", "Cancel"}, {"dismissed", true}}));
}

// With escapeCloses off, Escape is the page's: its handlers get it untouched
// and may cancel it. One it leaves alone only takes the window out of
// fullscreen. F11 stays the tool's.
TEST_F(PageKeys, EscapeBelongsToThePageWhenItMayNotClose) {
  server.page("/", driven_page("Keys", kGreedyPage));
  RunOptions debug;
  debug.env["PAVIX_DEBUG"] = "1";
  auto p = start({{"escapeCloses", false}}, debug);
  ASSERT_TRUE(press_until("a", [&] { return seen("a") > 0; }));
  ASSERT_TRUE(press_until("F11", [&] { return window.has_state("FULLSCREEN"); })) << p->err();
  EXPECT_EQ(seen("F11"), 0u);

  ASSERT_TRUE(press_until("Escape", [&] { return seen("Escape") > 0; })) << p->err();
  // Keys arrive in order: once the page has the next one, a cancelled
  // Escape would have come back to the window already.
  ASSERT_TRUE(press_until("b", [&] { return seen("b") > 0; }));
  EXPECT_TRUE(window.has_state("FULLSCREEN"));
  EXPECT_EQ(count_of(p->err(), "Exiting fullscreen"), 0u) << p->err();

  server.eval("greedy = false;");
  ASSERT_TRUE(press_until("Escape", [&] { return !window.has_state("FULLSCREEN"); })) << p->err();
  const size_t before = seen("Escape");
  ASSERT_TRUE(press_until("Escape", [&] { return seen("Escape") > before; }));
  ASSERT_TRUE(press_until("c", [&] { return seen("c") > 0; }));
  EXPECT_EQ(escapes_received(*p), 0u) << p->err();
  answer(server, "still open");
  EXPECT_EQ(result_of(*p), json({{"button", "still open"}}));
}

// ------------------------------------------------------------ title

TEST_F(PageApi, WindowTitleFollowsTheDocumentTitle) {
  server.page("/", driven_page("Alpha"));
  auto p = start();
  ASSERT_TRUE(eventually([&] { return window.name() == "Alpha"; })) << window.name();
  server.eval("document.title = 'Beta';");
  ASSERT_TRUE(eventually([&] { return window.name() == "Beta"; })) << window.name();
  // An empty title is never sent: held past the one-second check, it leaves
  // the window title alone.
  server.eval("document.title = ''; await new Promise(r => setTimeout(r, 1200));");
  server.eval("document.title = 'Alpha';");
  ASSERT_TRUE(eventually([&] { return window.name() == "Alpha"; })) << window.name();
  EXPECT_EQ(count_of(p->err(), "Received IPC action: setTitle\n"), 3u) << p->err();
}

// ------------------------------------------------------------ storage

TEST_F(PageApi, StorageOutlivesTheRunAndResetClearsIt) {
  server.page("/", driven_page("Storage"));
  TempDir data_home;
  RunOptions same_user;
  same_user.data_home = data_home.path().string();

  {
    auto p = start({}, same_user);
    EXPECT_EQ(server.eval("return pavix.saveData('kept', {list: [1, 'two']});"), true);
    EXPECT_EQ(localStorage_item(server, "pavix_kept"), R"({"list":[1,"two"]})");
    server.eval("localStorage.setItem('own', 'mine'); localStorage.setItem('pavix_bad', '{');");
    EXPECT_EQ(server.eval("return pavix.loadData('never', 'fallback');"), "fallback");
    EXPECT_EQ(server.eval("return pavix.loadData('bad', 'fallback');"), "fallback");
    answer(server, "first");
    EXPECT_EQ(result_of(*p), json({{"button", "first"}}));
  }
  {
    auto p = start({}, same_user);
    EXPECT_EQ(server.eval("return pavix.loadData('kept');"), json({{"list", {1, "two"}}}));
    EXPECT_EQ(server.eval("return pavix.clearData();"), true);
    EXPECT_EQ(server.eval("return pavix.loadData('kept', 'gone');"), "gone");
    EXPECT_EQ(localStorage_item(server, "pavix_bad"), nullptr);
    EXPECT_EQ(localStorage_item(server, "own"), "mine") << "clearData keeps other keys";
    server.eval("pavix.saveData('again', 2);");
    answer(server, "second");
    EXPECT_EQ(result_of(*p), json({{"button", "second"}}));
  }
  {
    // With reset, every new document starts with empty storage.
    auto p = start({{"reset", true}}, same_user);
    EXPECT_EQ(server.eval("return localStorage.length;"), 0);
    server.eval("pavix.saveData('fresh', 3);");
    server.reload();
    EXPECT_EQ(server.eval("return pavix.loadData('fresh', 'gone');"), "gone");
  }
}

// ------------------------------------------------------------ senders

TEST_F(PageApi, DocumentOfAnotherOriginIsNotHeard) {
  // The second server is a second origin, reached through the start
  // address's redirect (the one way such a document is ever shown). Its page
  // tries a result and window actions, then sends the window back home.
  PageServer foreign;
  foreign.page("/", "<title>Foreign</title><script>"
                    "try { ipc.postMessage(JSON.stringify({button: 'foreign'})); } catch (e) {}"
                    "try { ipc.postMessage(JSON.stringify({_action: 'setSize', width: 321,"
                    " height: 123})); } catch (e) {}"
                    "try { nuvapi.maximize(); } catch (e) {}"
                    "location.href = " + json(server.url("/home")).dump() + ";</script>");
  server.page("/home", answering_html("{button: 'home'}"));
  Pavix p(line({{"url", server.url("/redirect?" + foreign.url("/"))}, {"timeout", 60}}));
  EXPECT_EQ(result_of(p), json({{"button", "home"}}));
  EXPECT_EQ(p.err().find("Received IPC action: setSize"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("Received IPC action: maximize"), std::string::npos) << p.err();
}

TEST_F(PageApi, PageFromAFileIsHeardAndAnswered) {
  // File pages have no host; their replies still pass the origin guard. A
  // relative URL has no web address to resolve against there.
  server.page("/data", "fetched");
  TempDir folder;
  auto file = folder.write(
      "page.html", "<script>nuvapi.http.fetch(" + json(server.url("/data")).dump() +
                       ").then(r => r.text()).then(text => nuvapi.http.fetch('data.json')"
                       ".then(() => 'resolved', e => e.message).then(relative => "
                       "ipc.postMessage(JSON.stringify({button: 'file', value: text, "
                       "form: {relative}}))));</script>");
  Pavix p(line({{"url", "file://" + file.string()}}));
  EXPECT_EQ(result_of(p),
            json({{"button", "file"},
                  {"value", "fetched"},
                  {"form",
                   {{"relative",
                     "data.json: Bad URL: a relative URL, with no page to resolve it against"}}}}));
}

// ------------------------------------------------------------ caller's scripts

struct InitScriptCase {
  const char* name;
  const char* init_script;
  json seen;
};

void PrintTo(const InitScriptCase& c, std::ostream* os) { *os << c.name; }

class PageInitScript : public PageApi, public ::testing::WithParamInterface<InitScriptCase> {};

TEST_P(PageInitScript, RunsAfterTheApiOrStopsItAll) {
  server.page("/", answering_html(
                       "{button: 'done', form: {nuvapi: typeof window.nuvapi,"
                       " pavix: typeof window.pavix, init: String(window.fromInit)}}"));
  // The page answers as it loads, which may be before its window is shown.
  Pavix p(line({{"url", server.url("/")}, {"initScript", GetParam().init_script}}));
  EXPECT_EQ(result_of(p), json({{"button", "done"}, {"form", GetParam().seen}}));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageInitScript,
    ::testing::Values(
        InitScriptCase{"sees_the_api", "window.fromInit = typeof window.nuvapi.setSize;",
                       {{"nuvapi", "object"}, {"pavix", "object"}, {"init", "function"}}},
        // One script: a syntax error in the caller's part stops the page API too.
        InitScriptCase{"syntax_error_leaves_no_api", "window.fromInit = (;",
                       {{"nuvapi", "undefined"}, {"pavix", "undefined"}, {"init", "undefined"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ service mode

// Standard output lines that are page actions, as JSON.
std::vector<json> action_lines(const Pavix& p) {
  std::vector<json> actions;
  for (const auto& text : p.out_lines()) {
    auto value = json::parse(text, nullptr, false);
    if (value.is_object() && value.contains("_action") && value["_action"] != "setTitle") {
      actions.push_back(value);
    }
  }
  return actions;
}

// (That a call nobody answers times out after 30 s is the page API's own
// bookkeeping, shown under node with a clock of the test's.)
TEST_F(PageApi, ServiceModePrintsActionsInsteadOfCarryingThemOut) {
  server.page("/", driven_page("Service"));
  auto p = start({{"service", true}});
  server.eval("nuvapi.minimize();");
  // Nobody answers the native calls here.
  server.eval("nuvapi.udp.send('127.0.0.1', 9, 'a'); nuvapi.udp.send('127.0.0.1', 9, 'b');");
  ASSERT_TRUE(eventually([&] { return action_lines(*p).size() == 3; })) << p->out();
  server.reload();
  server.eval("nuvapi.udp.send('127.0.0.1', 9, 'c');");
  ASSERT_TRUE(eventually([&] { return action_lines(*p).size() == 4; })) << p->out();
  auto actions = action_lines(*p);
  EXPECT_EQ(actions[0], json({{"_action", "minimize"}}));
  EXPECT_FALSE(window.has_state("HIDDEN")) << "the tool does not carry out actions itself";
  // Ids: the document's own random prefix, then a count.
  const std::string first_id = actions[1]["_cbid"];
  ASSERT_EQ(first_id.size(), 18u) << first_id;
  const std::string prefix = first_id.substr(0, 17);
  EXPECT_EQ(first_id, prefix + "1");
  EXPECT_EQ(actions[1]["data"], "YQ==");
  EXPECT_EQ(actions[2]["_cbid"], prefix + "2");
  const std::string next_id = actions[3]["_cbid"];
  EXPECT_EQ(next_id.substr(17), "1") << "a new document counts from 1 again";
  EXPECT_NE(next_id.substr(0, 17), prefix) << "with a prefix of its own";

  answer(server, "served");
  EXPECT_EQ(result_of(*p), json({{"button", "served"}}));
}

}  // namespace
}  // namespace pavix::e2e
