// The native bridge from a real page: a URL-mode page served on loopback
// calls window.nuvapi against peers the test runs, then reports what it saw
// as the form of its result.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../unit/http_test_server.hpp"
#include "../unit/loopback.hpp"
#include "../unit/test_ca.hpp"
#include "bridge/base64.hpp"
#include "bridge/socket.hpp"
#include "bridge/tls.hpp"
#include "bridge_support.hpp"
#include "harness.hpp"
#include "page_api_support.hpp"

namespace pavix::e2e {
namespace {

using nlohmann::json;
using namespace pavix::bridge_e2e;

// Page text with its placeholders filled in, after the page helpers.
std::string page_with(const std::string& page,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  // Only the page part goes through e2e::fill, so the helper text is never searched for
  // placeholder names. Because the helpers come first, whatever they define already exists when
  // the page's own script runs.
  return std::string(kPageHelpers) + e2e::fill(page, values);
}

// A 200 reply whose body is the given page, declared as UTF-8 HTML. Every test page is served
// through this.
HttpReply html(std::string body) { return {200, "text/html; charset=utf-8", std::move(body)}; }
// Any path a test's site does not know gets an empty 404, so a stray request is answered at once
// and never matches a page.
HttpReply not_found() { return {404, "text/plain", ""}; }

// Shows `start_url` in URL mode until the page reports; returns its form.
json run_page(const std::string& start_url, RunOptions options = {}) {
  // The tool is started once with a single JSON line naming the start URL and is given 90 seconds
  // to finish. Its standard output is expected to hold the page's report.
  auto run = run_to_end(json{{"url", start_url}}.dump() + "\n", std::move(options), 90s);
  EXPECT_EQ(run.status, 0) << run.err;
  // Parsed without exceptions. A malformed output becomes a discarded value, which the check below
  // turns into a test failure with both output streams attached.
  auto result = json::parse(run.out, nullptr, false);
  // A report counts only if the output is a JSON object whose button is "done". Anything else,
  // including a run that ended before the page reported, fails here and returns an empty object.
  if (result.is_discarded() || !result.is_object() || result.value("button", "") != "done") {
    ADD_FAILURE() << "no report; stdout: " << run.out << "\nstderr: " << run.err;
    return json::object();
  }
  const json form = result.value("form", json::object());
  // A form holding a "failure" key fails the test. It is still returned so the caller's own
  // expectations can show which values went wrong.
  EXPECT_FALSE(form.contains("failure")) << form.dump(2);
  return form;
}

// ------------------------------------------------------------------ UDP

const char* const kUdpPage = R"(<script>
var api = window.nuvapi;
var ECHO = ECHO_PORT, SILENT = SILENT_PORT;
function raw(message) {
  // A request the page API would never build, answered through the same
  // reply functions.
  return new Promise(function (resolve) {
    var resolveBefore = window._nuvapiResolve, rejectBefore = window._nuvapiReject;
    window._nuvapiResolve = function (id, v) {
      if (id !== 'raw') return resolveBefore(id, v);
      resolve({ ok: true, value: v });
    };
    window._nuvapiReject = function (id, e) {
      if (id !== 'raw') return rejectBefore(id, e);
      resolve({ ok: false, error: e });
    };
    message._cbid = 'raw';
    window.ipc.postMessage(JSON.stringify(message));
  });
}
addEventListener('load', async function () {
  try {
    var out = {};
    out.badBase64 = await raw({ _action: 'udp-send', host: '127.0.0.1', port: ECHO, data: 'QU*D' });
    // A page reading its own fetch answer gets the Base64 of the response's JSON.
    var fetched = await raw({ _action: 'http-fetch', url: location.href, method: 'GET',
                              headers: '{}', body: '' });
    out.rawFetch = JSON.parse(new TextDecoder().decode(
        Uint8Array.from(atob(fetched.value), function (c) { return c.charCodeAt(0); }))).status;
    out.echo = await settle(api.udp.sendReceive('127.0.0.1', ECHO, [0, 1, 39, 92, 255], 5000)
                            .then(function (b) { return Array.from(b); }));
    out.emptyEcho = await settle(api.udp.sendReceive('127.0.0.1', ECHO, '', 5000)
                                 .then(function (b) { return b.length; }));
    var got = [], enough;
    var three = new Promise(function (r) { enough = r; });
    var handle = await api.udp.listen(0, function (bytes, from) {
      got.push({ text: new TextDecoder().decode(bytes), length: bytes.length,
                 host: from.host, port: from.port });
      if (got.length === 3) enough();
    });
    out.listener = { listenId: handle.listenId, port: handle.port };
    await fetch('/send-three?' + handle.port);
    await three;
    handle.close();
    out.received = got;
    out.timeout = await settle(api.udp.sendReceive('127.0.0.1', SILENT, 'x', 300));
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

// One page run covers a datagram the bridge must refuse, a raw fetch reply, two echo exchanges, a
// listener fed by a third peer, and a send-and-receive to a peer that never answers.
TEST(BridgeUdp, ExchangeListenerTimeoutAndBadBase64) {
  // The echo peer is expected to send each datagram back. The silent peer, next, never answers,
  // which is what makes the page's 300 ms call time out.
  UdpPeer echo(UdpPeer::Mode::echo);
  UdpPeer silent;
  UdpPeer sender;
  // The site is declared after the three peers, so it is destroyed before them while its handler
  // may still refer to sender.
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/send-three") {
      // The page puts its listener's port as the whole query: /send-three?40123 sends to port
      // 40123. A query that is not a number makes std::stoi throw.
      const auto port = static_cast<std::uint16_t>(std::stoi(request.query));
      // The third datagram is empty, which is why the expected list ends with a zero-length entry
      // from the same sender port.
      for (const char* text : {"one", "two", ""}) sender.send_to(port, text);
      return {200, "text/plain", "sent"};
    }
    if (request.path != "/") return not_found();
    // Both ports are written into the script as numbers before it is served, so the page needs no
    // further request to learn them.
    return html(page_with(kUdpPage, {{"ECHO_PORT", std::to_string(echo.port())},
                                {"SILENT_PORT", std::to_string(silent.port())}}));
  });

  const json form = run_page(site.url("/"));

  // 'QU*D' has a character outside the Base64 alphabet at offset 2. The refusal reaches the page
  // through the ordinary reject path of the raw call.
  EXPECT_EQ(form["badBase64"], json({{"ok", false}, {"error", "Invalid symbol 42, offset 2."}}));
  // The raw fetch reply is Base64 of a JSON description of the response. The page decodes it and
  // keeps only the status of fetching its own URL.
  EXPECT_EQ(form["rawFetch"], 200);
  // The five bytes include a quote (39), a backslash (92), a zero and the top byte. They come back
  // as the same numbers once the page turns the reply into a plain array.
  EXPECT_EQ(form["echo"], json({{"ok", true}, {"value", {0, 1, 39, 92, 255}}}));
  // An empty string is a valid zero-length datagram. The exchange succeeds and the reply's length
  // is 0.
  EXPECT_EQ(form["emptyEcho"], json({{"ok", true}, {"value", 0}}));

  const json& listener = form["listener"];
  // The first listener opened in a run is named L1. The port is whatever the system chose for port
  // 0, so only its being nonzero is checked.
  EXPECT_EQ(listener["listenId"], "L1");
  EXPECT_GT(listener.value("port", 0), 0);
  json expected = json::array();
  // Built in the order sent. Each entry carries the sender peer's own port as its source and the
  // text's byte length, 0 for the empty one.
  for (const char* text : {"one", "two", ""}) {
    expected.push_back({{"text", text},
                        {"length", std::string(text).size()},
                        {"host", "127.0.0.1"},
                        {"port", sender.port()}});
  }
  EXPECT_EQ(form["received"], expected);

  // The silent peer never replies, so the 300 ms wait ends with the system's timeout error text.
  EXPECT_EQ(form["timeout"], json({{"ok", false}, {"error", "Connection timed out (os error 110)"}}));

  // The refused send left nothing behind: the echo peer saw only the two
  // exchanges.
  auto seen = echo.received(2);
  ASSERT_EQ(seen.size(), 2u);
  // The length 5 is given explicitly because the bytes begin with a zero, where a plain C string
  // would end. 0x27 and 0x5c are the page's 39 and 92.
  EXPECT_EQ(seen[0].data, std::string("\x00\x01\x27\x5c\xff", 5));
  EXPECT_EQ(seen[1].data, "");
}

// ------------------------------------------------------------------ TCP

// The first line a connection sends (with its line feed), read with a deadline.
std::string read_line(int fd) {
  std::string line;
  // Reads one byte at a time so nothing after the line is taken from the socket. A handler, or an
  // SSL session started later, still finds the following bytes there.
  while (line.empty() || line.back() != '\n') {
    // Ten seconds without data ends the read with what was gathered, possibly an empty string.
    // Callers compare the result with whole lines, so a partial one matches nothing.
    if (!pavix::testing::wait_readable(fd, 10s)) break;
    char c;
    // A result other than 1 means the peer closed or the read failed; the partial line is returned
    // as is.
    if (receive_some(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

void reset_connection(UniqueFd fd) {
  // Linger is on with a zero timeout. When fd goes out of scope at the end of this function and is
  // closed, the connection is reset instead of closed in order, and the page sees ECONNRESET.
  linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Serves connections one after another, each by the handler, until it goes.
class TcpPeer {
 public:
  using Handler = std::function<void(UniqueFd)>;
  // The thread is created in the constructor body, after every member, handler_ and listener_
  // included, has been initialized. So the loop never sees a half-built peer.
  explicit TcpPeer(Handler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // Connections are handled one at a time on this thread; while a handler runs, later
        // connections wait in the listener's queue. Each wait for a connection is given 100 ms, so
        // stop_ is checked again between waits.
        if (UniqueFd fd = listener_.accept(100ms)) handler_(std::move(fd));
      }
    });
  }
  ~TcpPeer() {
    // The flag stops the loop only between connections. Destruction waits for a running handler to
    // return, so every handler must end on its own, by a timeout, a failed send or the peer
    // closing.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  // Declared before thread_, so the listener exists for the thread's whole life and is destroyed
  // only after the join.
  pavix::testing::LoopbackListener listener_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens a stream per session: the page writes one command line, the peer
// acts on it, and the page keeps every callback until the stream closes.
const char* const kTcpPage = R"(<script>
var api = window.nuvapi;
async function session(command, throwing) {
  var id = await api.tcp.connect('127.0.0.1', TCP_PORT);
  var events = [];
  var ended = new Promise(function (done) {
    api.tcp.onData(id, function (d) {
      var last = events[events.length - 1];
      if (last && last[0] === 'data') last[1] += d; else events.push(['data', d]);
      if (throwing) throw new Error('the page failed on purpose');
    });
    api.tcp.onError(id, function (m) { events.push(['error', m]); });
    api.tcp.onClose(id, function (hadError) { events.push(['close', hadError]); done(); });
  });
  await api.tcp.write(id, command + '\n');
  await ended;
  return { id: id, events: events };
}
addEventListener('load', async function () {
  try {
    var out = {};
    out.hello = await session('hello');
    out.reset = await session('reset');
    out.special = await session('special');
    out.utf8 = await session('utf8:\u00e9');
    out.split = await session('split');
    out.burst = await session('burst', true);
    out.unknown = await settle(api.tcp.write(999, 'x'));
    api.tcp.close(out.hello.id);
    out.afterClose = await settle(api.tcp.write(out.hello.id, 'x'));
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

// Many small writes: several chunks reach the loop in one wake-up.
std::vector<std::string> burst_lines() {
  // There are 20000 lines, "0\n" to "19999\n": 10×2 + 90×3 + 900×4 + 9000×5 + 10000×6 = 108,890
  // bytes in all. The handler writes them one line per send.
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(std::to_string(i) + "\n");
  return lines;
}

// A quote, a backslash, a CR LF pair and a bare line feed. They must reach the page's callback as
// written, in one data event.
const char* const kSpecial = "a'b\\c\r\nd\n";

TEST(BridgeTcp, StreamsDeliverDataCloseAndErrorsUnchanged) {
  // The handler runs on the peer's thread and the test reads commands afterwards, so both sides
  // take this lock.
  std::mutex lock;
  std::vector<std::string> commands;
  TcpPeer peer([&](UniqueFd fd) {
    // Each session sends exactly one command line. A connection that sends none within ten seconds
    // gets an empty command and falls through to the default "ok" reply.
    const std::string command = read_line(fd.get());
    {
      std::lock_guard guard(lock);
      commands.push_back(command);
    }
    // Five bytes, then the handler returns and the connection ends without error. The page sees
    // one data event and close(false).
    if (command == "hello\n") {
      send_all(fd.get(), "hello", 5);
    } else if (command == "reset\n") {
      // Moving the descriptor into reset_connection makes it close there with a reset, before
      // anything is written.
      reset_connection(std::move(fd));
    } else if (command == "special\n") {
      send_all(fd.get(), kSpecial, std::strlen(kSpecial));
    } else if (command == "split\n") {
      // Characters split between writes (whether reads split them too is
      // the unit test's part): the stream is one text all the same. A stream
      // that ends inside a character ends with one replacement.
      for (const char* piece : {"\xc3", "\xbc\xe2", "\x82", "\xac\xe2\x82"}) {
        send_all(fd.get(), piece, std::strlen(piece));
      }
    } else if (command == "burst\n") {
      // This runs only after the command line is read. The page registers its throwing onData
      // before writing the command, so the callback is in place before the first line is sent.
      for (const std::string& line : burst_lines()) send_all(fd.get(), line.data(), line.size());
    } else {
      // Any other command, here the utf8 one, gets "ok". The command itself is checked through the
      // commands list.
      send_all(fd.get(), "ok", 2);
    }
  });
  // Declared after peer, so the site is torn down before the peer's thread is stopped and joined.
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/") return not_found();
    return html(page_with(kTcpPage, {{"TCP_PORT", std::to_string(peer.port())}}));
  });

  const json form = run_page(site.url("/"));

  // Builds the two-event log a session ends with: one event of the given kind, then the close with
  // its error flag. The page merges consecutive data events, so a whole reply is one entry.
  auto events = [](const char* kind, json value, bool had_error) {
    return json::array({json::array({kind, std::move(value)}), json::array({"close", had_error})});
  };
  // Stream ids count from 1 within the run, one per connect, so hello, reset and special are 1, 2
  // and 3.
  EXPECT_EQ(form["hello"], json({{"id", 1}, {"events", events("data", "hello", false)}}));
  // A reset gives an error event with the system's text for ECONNRESET, then a close flagged as an
  // error, and no data.
  EXPECT_EQ(form["reset"],
            json({{"id", 2}, {"events", events("error", os_error_text(ECONNRESET), true)}}));
  EXPECT_EQ(form["special"], json({{"id", 3}, {"events", events("data", kSpecial, false)}}));
  EXPECT_EQ(form["utf8"]["events"], events("data", "ok", false));
  EXPECT_EQ(form["split"]["events"], events("data", "\u00fc\u20ac\ufffd", false));
  // A data callback that throws stops neither the data after it nor the close.
  std::string burst;
  // The expected burst is the lines joined, 108,890 bytes. The page received them as one merged
  // data event even though its callback threw each time.
  for (const auto& line : burst_lines()) burst += line;
  EXPECT_EQ(form["burst"]["events"], events("data", burst, false));
  // Writing to an id never opened and to one the page closed give the same form of error, naming
  // the id.
  EXPECT_EQ(form["unknown"], json({{"ok", false}, {"error", "Stream 999 not found"}}));
  EXPECT_EQ(form["afterClose"], json({{"ok", false}, {"error", "Stream 1 not found"}}));
  // Taken so that reading commands is ordered after the handler's last push under the same lock.
  std::lock_guard guard(lock);
  // Six commands in order, one per session. The two failed writes opened no connection, so they
  // add none.
  EXPECT_EQ(commands, (std::vector<std::string>{"hello\n", "reset\n", "special\n",
                                                "utf8:\xc3\xa9\n", "split\n", "burst\n"}));
}

// Each document registers callbacks for every stream the documents before
// it opened, opens a stream of its own to a peer that talks every few
// milliseconds, and reloads soon after: the scripts that carried an earlier
// stream's events may run in the next document while the navigation is
// under way, and must not reach it.
const char* const kTalkingReloadsPage = R"(<script>
var api = window.nuvapi;
var doc = Number(sessionStorage.getItem('doc') || 0) + 1;
sessionStorage.setItem('doc', doc);
var earlier = JSON.parse(sessionStorage.getItem('ids') || '[]');
function foreign(what, id) {
  var seen = JSON.parse(sessionStorage.getItem('foreign') || '[]');
  seen.push('document ' + doc + ' got ' + what + ' of stream ' + id);
  sessionStorage.setItem('foreign', JSON.stringify(seen));
}
earlier.forEach(function (id) {
  api.tcp.onData(id, function () { foreign('data', id); });
  api.tcp.onClose(id, function () { foreign('close', id); });
});
var heard = 0;
api.tcp.connect('127.0.0.1', TCP_PORT).then(function (id) {
  sessionStorage.setItem('ids', JSON.stringify(earlier.concat([id])));
  api.tcp.onData(id, function () { heard++; });
  setTimeout(function () {
    if (doc < DOCUMENTS) return location.reload();
    report({ documents: doc, heard: heard > 0,
             foreign: JSON.parse(sessionStorage.getItem('foreign') || '[]') });
  }, 60);
}, fail);
</script>)";

TEST(BridgeTcp, AStreamsEventsNeverReachTheNextDocument) {
  // A hundred documents, each living about 60 ms after its connect resolves, give many chances for
  // an earlier stream's event to land during a navigation.
  constexpr int kDocuments = 100;
  // This handler ends only when a send fails. Because TcpPeer serves one connection at a time, the
  // next document's connection is handled only after the earlier stream's sends have failed.
  TcpPeer talker([](UniqueFd fd) {
    // Until the stream is closed, which each document's end does.
    while (send_all(fd.get(), "tick\n", 5)) std::this_thread::sleep_for(2ms);
  });
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/") return not_found();
    // DOCUMENTS goes into the script as a number. Each document compares its count from session
    // storage with it to decide between reloading and reporting.
    return html(page_with(kTalkingReloadsPage, {{"TCP_PORT", std::to_string(talker.port())},
                                                {"DOCUMENTS", std::to_string(kDocuments)}}));
  });

  const json form = run_page(site.url("/"));

  // All hundred documents ran in one run: the session storage counter reached kDocuments.
  EXPECT_EQ(form["documents"], kDocuments);
  // heard shows that the last document's own stream delivered ticks, so an empty foreign list does
  // not merely mean no data flowed.
  EXPECT_EQ(form["heard"], true);
  // Each foreign entry names the document and the stream. The count streamed after << gives the
  // scale when the list is long.
  EXPECT_EQ(form["foreign"], json::array()) << form["foreign"].size() << " cross-document events";
}

// Something that happened once, as a server thread tells a test's handler.
class Signal {
 public:
  // set_ changes under the lock, and the notice goes out after the lock is released. A waiter that
  // arrives later still finds set_ true, since nothing ever clears it.
  void set() {
    {
      const std::lock_guard guard(lock_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock guard(lock_);
    // Waits at most 20 s. The predicate form handles spurious wake-ups and a set() that came
    // first, which returns true at once. False means the event did not happen in time; callers
    // turn that into "no" or "open".
    return changed_.wait_for(guard, 20s, [&] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A peer that writes kBytes as fast as the client takes them, and says when
// its writes have been held up for a while (its send buffer full).
struct Flood {
  // 24 << 20 is 25,165,824 bytes. The page's TOTAL is this same number, written into the script.
  static constexpr std::size_t kBytes = 24 << 20;
  Signal blocked;

  void serve(UniqueFd fd) {
    // 64 KiB of 'f' per send. The last send is cut down to what is left: with 10,000 bytes left,
    // only 10,000 are offered.
    const std::string chunk(64 << 10, 'f');
    std::size_t sent = 0;
    while (sent < kBytes) {
      pollfd out{fd.get(), POLLOUT, 0};
      // Half a second with no room to write counts as held up, and blocked is raised. The peer
      // then waits up to 30 s more for room and drops the connection if none comes.
      if (::poll(&out, 1, 500) == 0) {
        blocked.set();
        if (::poll(&out, 1, 30000) <= 0) return;
      }
      const std::size_t size = std::min(chunk.size(), kBytes - sent);
      // MSG_DONTWAIT keeps a send from blocking past the poll, and MSG_NOSIGNAL turns a closed
      // peer into an error instead of SIGPIPE. A send may take only part of the chunk; sent counts
      // what it took.
      const ssize_t n = ::send(fd.get(), chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      // EAGAIN and EINTR just loop back to the poll. Any other error ends the flood early, leaving
      // the page short of TOTAL.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // After the last byte the handler waits, for up to 30 s, in sees_end_of_stream, and holds the
    // connection until then.
    pavix::testing::sees_end_of_stream(fd.get(), 30s);
  }
};

// The page pauses the stream at once: what was read before still comes,
// then nothing while paused, and the peer's writes stop (TCP holds it back);
// resumed, everything arrives.
const char* const kPausePage = R"(<script>
var api = window.nuvapi;
function later(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
addEventListener('load', async function () {
  try {
    var id = await api.tcp.connect('127.0.0.1', TCP_PORT);
    api.tcp.pause(id);
    var received = 0, whole;
    var all = new Promise(function (done) { whole = done; });
    api.tcp.onData(id, function (d) {
      received += d.length;
      if (received >= TOTAL) whole();
    });
    var blocked = await (await fetch('/blocked')).text();
    var atBlock = received;
    await later(300);
    var paused = received - atBlock;
    api.tcp.resume(id);
    await all;
    report({ blocked: blocked, beforeBlocked: atBlock < TOTAL, whilePaused: paused,
             received: received });
  } catch (e) { fail(e); }
});
</script>)";

TEST(BridgeTcp, APausedStreamHoldsItsPeerBackUntilResumed) {
  Flood flood;
  TcpPeer peer([&](UniqueFd fd) { flood.serve(std::move(fd)); });
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/blocked") {
      // Answered only once the peer has been held up, or after the 20 s wait. The page's stream is
      // paused the whole time, so the answer should be "yes".
      return {200, "text/plain", flood.blocked.wait() ? "yes" : "no"};
    }
    if (request.path != "/") return not_found();
    return html(page_with(kPausePage, {{"TCP_PORT", std::to_string(peer.port())},
                                       {"TOTAL", std::to_string(Flood::kBytes)}}));
  });

  const json form = run_page(site.url("/"));

  EXPECT_EQ(form["blocked"], "yes");
  // The page had received less than TOTAL when the peer stalled, so the stall came from the pause,
  // not from the transfer having ended.
  EXPECT_EQ(form["beforeBlocked"], true);
  // The count taken when the stall was reported did not grow over the next 300 ms while the stream
  // stayed paused.
  EXPECT_EQ(form["whilePaused"], 0);
  // After resume every byte arrived, 25,165,824 in all, and no more.
  EXPECT_EQ(form["received"], Flood::kBytes);
}

// ------------------------------------------------------------------ replies stay home

// Page A opens a stream and, at the user's key press, follows a link to page
// B on another origin. B opens in the browser instead, and A, still shown,
// gets the data its stream sends after that: replies never go to a document
// the tool does not listen to, because the window never shows one after the
// start.
const char* const kPageA = R"(<a id="b" href="B_ORIGIN/b">b</a><script>
addEventListener('load', async function () {
  try {
    var id = await window.nuvapi.tcp.connect('127.0.0.1', TCP_PORT);
    var got = [];
    var closed = new Promise(function (done) {
      window.nuvapi.tcp.onData(id, function (d) { got.push(['data', d]); });
      window.nuvapi.tcp.onClose(id, function (hadError) { got.push(['close', hadError]); done(); });
    });
    await window.nuvapi.tcp.write(id, 'hold\n');
    addEventListener('keydown', function (e) {
      e.preventDefault();
      document.getElementById('b').click();
    }, { once: true });
    await closed;
    report({ href: location.href, events: got });
  } catch (e) { fail(e); }
});
</script>)";

TEST(BridgeReplies, StayWithTheAppWhenItsLinksLeave) {
  // browser records the URLs the run opens outside its window. apply sets it into options before
  // the run starts.
  BrowserStandIn browser;
  LoopbackHttp site_b([&](const HttpRequest&) -> HttpReply { return html("<p>B</p>"); });
  // Sends once B has gone to the browser, then closes.
  TcpPeer peer([&](UniqueFd fd) {
    read_line(fd.get());
    // If B never left for the browser, the handler sends nothing and the connection just ends. The
    // page then records only a close, and the events check fails.
    if (browser.received(site_b.url("/b"), 30s)) send_all(fd.get(), "after\n", 6);
  });
  LoopbackHttp site_a([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/a") return not_found();
    // B_ORIGIN becomes the start of page A's link, so the link points at /b on the other origin.
    return html(page_with(kPageA, {{"TCP_PORT", std::to_string(peer.port())},
                              {"B_ORIGIN", site_b.origin()}}));
  });
  RunOptions options;
  browser.apply(options);

  // Started directly rather than through run_page, because the test must press a key while the
  // page waits. The run's own 90 s limit is in its start line.
  Pavix p(line({{"url", site_a.url("/a")}, {"timeout", 90}}), options);
  // An empty window id means no window appeared; the tool's error output says why.
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty()) << p.err();
  EXPECT_TRUE(press_until(window, "space", [&] { return browser.received(site_b.url("/b"), 0s); }))
      << p.err();
  ASSERT_EQ(p.wait_exit(90s), 0) << p.err();
  // The run's output is one JSON object whose form is the page's report, the same shape run_page
  // reads.
  const json result = json::parse(p.out(), nullptr, false);
  ASSERT_TRUE(result.is_object()) << p.out() << p.err();
  const json form = result.value("form", json::object());
  // A is still the document: its location is unchanged after the click.
  EXPECT_EQ(form["href"], site_a.url("/a"));
  // The data sent after B left arrived in A, followed by an orderly close.
  EXPECT_EQ(form["events"], json::array({json::array({"data", "after\n"}),
                                         json::array({"close", false})}));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{site_b.url("/b")});
}

// ------------------------------------------------------------------ whole and in order

// True once a UDP socket of this machine is bound to `port` (IPv4).
bool udp_port_bound(std::uint16_t port) {
  char suffix[8];
  // The table lists local addresses as hex IP:port with four uppercase hex digits. Port 8080, for
  // example, is matched by the suffix ":1F90".
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    // The first field is the slot number and the second the local address. Matching only its last
    // five characters accepts any local IP.
    fields >> slot >> local;
    // The size check skips fields too short to hold an address and a port.
    if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) return true;
  }
  return false;
}

// A UDP port nobody holds right now.
std::uint16_t free_udp_port() {
  // The probe holds a port of the system's choosing only for this call. Between the return and the
  // page's listen, another process could take the number.
  UdpPeer probe;
  return probe.port();
}

// One run, three documents of one origin (the phase is kept in session
// storage). The first checks that events reach their callbacks whole: a
// greeting sent on accept, a flood sent before the page registers onData, a
// burst sent the moment a listener is bound, a batch of replies holding a
// bad call id; the second leaves an exchange in flight and reloads; the
// third shows that the old document's reply settles nothing there.
const char* const kWholePage = R"(<script>
var api = window.nuvapi;
var BAD_ID = "bad'id\\\n";
async function greeting() {
  var id = await api.tcp.connect('127.0.0.1', GREET_PORT);
  var text = '';
  await new Promise(function (done) {
    api.tcp.onData(id, function (d) { text += d; });
    api.tcp.onClose(id, done);
  });
  return text;
}
async function flood() {
  var id = await api.tcp.connect('127.0.0.1', FLOOD_PORT);
  await fetch('/flood-sent');
  var text = '';
  await new Promise(function (done) {
    api.tcp.onData(id, function (d) { text += d; });
    api.tcp.onClose(id, done);
  });
  var expected = '';
  for (var i = 0; i < FLOOD_LINES; i++) expected += i + '\n';
  return { length: text.length, whole: text === expected };
}
async function burst() {
  var got = [], ended;
  var end = new Promise(function (r) { ended = r; });
  var handle = await api.udp.listen(BURST_PORT, function (bytes) {
    var text = new TextDecoder().decode(bytes);
    if (text === 'end') ended(); else got.push(text);
  });
  await end;
  handle.close();
  return got.join(',');
}
async function badIdBatch() {
  var rawSeen = new Promise(function (resolve) {
    var before = window._nuvapiResolve;
    window._nuvapiResolve = function (id, value) {
      if (id === BAD_ID) resolve(true); else before(id, value);
    };
  });
  window.ipc.postMessage(JSON.stringify({ _action: 'udp-send', _cbid: BAD_ID,
                                          host: '127.0.0.1', port: SINK_PORT, data: '' }));
  var nine = [];
  for (var i = 0; i < 9; i++) nine.push(settle(api.udp.send('127.0.0.1', SINK_PORT, 'n' + i)));
  var good = (await Promise.all(nine)).filter(function (r) { return r.ok; }).length;
  // Bounds a failure only: the reply normally came with the nine.
  var bad = await Promise.race([rawSeen, new Promise(function (r) { setTimeout(r, 5000, false); })]);
  return { good: good, badIdAnswered: bad };
}
async function first() {
  var out = {};
  var greetings = [];
  for (var i = 0; i < 100; i++) greetings.push(await greeting());
  out.greetings = greetings.filter(function (g) { return g === GREETING; }).length;
  out.flood = await flood();
  out.burst = await burst();
  out.batch = await badIdBatch();
  out.writeNumbers = await settle(api.tcp.write(1, [1, 2]));
  sessionStorage.out = JSON.stringify(out);
  sessionStorage.phase = 'in flight';
  location.reload();
}
async function second() {
  // This document's first call, as the next document's will be.
  api.udp.sendReceive('127.0.0.1', HOLD_PORT, 'old', 20000);
  await fetch('/held?1');
  sessionStorage.phase = 'after';
  location.reload();
}
async function third() {
  var out = JSON.parse(sessionStorage.out);
  var ownDone = false;
  var own = api.udp.sendReceive('127.0.0.1', HOLD_PORT, 'new', 20000).then(function (bytes) {
    ownDone = true;
    return new TextDecoder().decode(bytes);
  });
  await fetch('/held?2');
  await fetch('/answer?0');
  // The old document's answer has no way into this one. A call through the
  // loop after it gives a stray answer the time to show; had one come, the
  // own call would hold "old reply".
  await api.udp.send('127.0.0.1', SINK_PORT, 'after the old reply');
  out.reload = { pendingAfterOldReply: !ownDone };
  await fetch('/answer?1');
  out.reload.own = await own;
  report(out);
}
addEventListener('load', function () {
  var phase = sessionStorage.phase;
  (phase === 'after' ? third() : phase === 'in flight' ? second() : first()).catch(fail);
});
</script>)";

// There are 300,000 lines, "0\n" to "299999\n", 1,988,890 bytes in all, as the length check below
// recomputes.
constexpr int kFloodLines = 300000;
// The burst's datagrams are "0" to "49", then "end", which the page treats as the stop mark and
// does not collect.
constexpr int kBurst = 50;
// The page gets this as a JSON string literal through GREETING, so the CR LF reaches the script as
// escapes.
const char* const kGreeting = "220 pavix test ready\r\n";

TEST(BridgeReplies, ReachTheirOwnDocumentWholeAndInOrder) {
  // Sends the greeting as soon as a connection is accepted, then returns, ending it. The page
  // connects 100 times in a row and counts the greetings that came whole.
  TcpPeer greeter([](UniqueFd fd) { send_all(fd.get(), kGreeting, std::strlen(kGreeting)); });
  // The lock, condition and flag are shared between the flooder's thread and the site's thread,
  // which answers /flood-sent.
  std::mutex lock;
  std::condition_variable changed;
  bool flood_sent = false;
  TcpPeer flooder([&](UniqueFd fd) {
    std::string text;
    // Built on each connection; the page connects to the flooder only once per run.
    for (int i = 0; i < kFloodLines; ++i) text += std::to_string(i) + "\n";
    send_all(fd.get(), text.data(), text.size());
    // The flag is set only after send_all returns. So /flood-sent answers once the whole flood was
    // handed over, before the page registers onData.
    std::lock_guard guard(lock);
    flood_sent = true;
    changed.notify_all();
  });
  UdpPeer sink, hold, sender;
  // The burst port must be known before the page is built, since it goes into the script as
  // BURST_PORT.
  const std::uint16_t burst_port = free_udp_port();
  // Sends the burst as soon as the page's listener holds the port, before
  // the page can have heard that its listener is ready.
  std::thread burster([&] {
    // Polls the system's UDP table every millisecond for up to 60 s. Past the deadline the burst
    // is sent anyway.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!udp_port_bound(burst_port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Each datagram is its index as text. The page joins what it got with commas, giving
    // "0,1,...,49" when none is lost or reordered.
    for (int i = 0; i < kBurst; ++i) sender.send_to(burst_port, std::to_string(i));
    sender.send_to(burst_port, "end");
  });
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/flood-sent") {
      std::unique_lock guard(lock);
      // Waits up to 30 s for the flood to be written. After that the reply goes out regardless,
      // and the page's whole check decides.
      changed.wait_for(guard, 30s, [&] { return flood_sent; });
      return {200, "text/plain", "sent"};
    }
    if (request.path == "/held") {
      // The count asked for is how many of the page's exchanges hold should have by now: 1 for the
      // second document's "old", 2 once the third's "new" is sent.
      hold.received(std::stoul(request.query));
      return {200, "text/plain", "held"};
    }
    if (request.path == "/answer") {
      // Index 0 is the second document's "old" and index 1 the third's "new". Each is answered at
      // the source port it came from, with its text plus " reply".
      const Datagram asked = hold.received().at(std::stoul(request.query));
      hold.send_to(asked.from_port, asked.data + " reply");
      return {200, "text/plain", "answered"};
    }
    if (request.path != "/") return not_found();
    // GREETING is written as a JSON string, quotes and escapes included, so the script compares
    // with the exact text.
    return html(page_with(kWholePage, {{"GREET_PORT", std::to_string(greeter.port())},
                                  {"FLOOD_PORT", std::to_string(flooder.port())},
                                  {"FLOOD_LINES", std::to_string(kFloodLines)},
                                  {"BURST_PORT", std::to_string(burst_port)},
                                  {"SINK_PORT", std::to_string(sink.port())},
                                  {"HOLD_PORT", std::to_string(hold.port())},
                                  {"GREETING", json(kGreeting).dump()}}));
  });

  const json form = run_page(site.url("/"));
  // Joined after the run. The burster ends on its own once it has sent, at the latest after its 60
  // s deadline.
  burster.join();

  // Every one of the 100 connections delivered the greeting whole before its close.
  EXPECT_EQ(form["greetings"], 100);
  std::size_t flood_length = 0;
  // Each line is its number plus a line feed. For example, 0..9 give 2 bytes each and
  // 100000..299999 give 7 each.
  for (int i = 0; i < kFloodLines; ++i) flood_length += std::to_string(i).size() + 1;
  EXPECT_EQ(form["flood"], json({{"length", flood_length}, {"whole", true}}));
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(form["burst"], burst);
  // All nine proper sends succeeded, and the reply carrying the odd call id still reached the
  // page's resolve function.
  EXPECT_EQ(form["batch"], json({{"good", 9}, {"badIdAnswered", true}}));
  // A plain Array is refused by tcp.write with a message listing the kinds it accepts and naming
  // the kind it got.
  EXPECT_EQ(form["writeNumbers"],
            json({{"ok", false},
                  {"error", "tcp.write: data must be a string, a Uint8Array, an ArrayBuffer or "
                            "another ArrayBuffer view, not Array"}}));
  // The third document's call stayed pending after the old document's answer was sent. It then
  // resolved with its own "new reply".
  EXPECT_EQ(form["reload"], json({{"pendingAfterOldReply", true}, {"own", "new reply"}}));
}

// ------------------------------------------------------------------ TLS

struct SslCtxFree {
  // These deleters free the OpenSSL objects when their owning pointers go out of scope, including
  // on the early returns in server_context and serve_tls.
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

SslCtxPtr server_context(const std::string& cert_file, const std::string& key_file) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // Both loads return 1 on success. Any failure, including a context that could not be made, gives
  // an empty pointer, which the test asserts against.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  return ctx;
}

// A TLS echo of one line ("got " + line), either from the first byte or
// after a plain "STARTTLS" line answered with "ready".
void serve_tls(SSL_CTX* ctx, UniqueFd fd) {
  // A 10 s receive timeout applies to every read on this socket, including the ones OpenSSL makes
  // during SSL_accept and SSL_read.
  set_receive_timeout(fd.get(), 10s);
  unsigned char first = 0;
  // MSG_PEEK looks at the first byte without taking it, so a direct handshake still starts from
  // its first byte when SSL_accept reads.
  if (!pavix::testing::wait_readable(fd.get(), 10s) || ::recv(fd.get(), &first, 1, MSG_PEEK) != 1) {
    return;
  }
  if (first != 0x16) {  // not a TLS handshake record: the plain prelude
    // Any prelude other than exactly "STARTTLS\n" ends the connection without a handshake.
    // "ready\n" is sent in clear before TLS begins.
    if (read_line(fd.get()) != "STARTTLS\n" || !send_all(fd.get(), "ready\n", 6)) return;
  }
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd.get());
  // A failed handshake ends the connection with nothing written. This is what the client that
  // refuses the stranger's certificate meets.
  if (SSL_accept(ssl.get()) != 1) return;
  std::string line;
  char c;
  while ((line.empty() || line.back() != '\n') && SSL_read(ssl.get(), &c, 1) == 1) line += c;
  // For example, "ping\n" read through TLS gives "got ping\n". If SSL_read fails first, whatever
  // part was read is echoed.
  const std::string answer = "got " + line;
  SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
  // A TLS close notice is sent. ssl is freed at the end of the function, before the parameter fd
  // closes the socket.
  SSL_shutdown(ssl.get());
}

// Three streams against the trusted peer: TLS from the first byte, a text stream upgraded after
// STARTTLS, and a binary one upgraded the same way. Then a connect to the stranger, which must
// fail.
const char* const kTlsPage = R"(<script>
var api = window.nuvapi;
// Collects a stream's callbacks; `first` settles with the first data.
function watch(id) {
  var w = { events: [] }, firstData, closed;
  w.first = new Promise(function (r) { firstData = r; });
  w.closed = new Promise(function (r) { closed = r; });
  api.tcp.onData(id, function (d) { w.events.push(['data', d]); firstData(); });
  api.tcp.onError(id, function (m) { w.events.push(['error', m]); });
  api.tcp.onClose(id, function (h) { w.events.push(['close', h]); closed(); });
  return w;
}
addEventListener('load', async function () {
  try {
    var out = {};
    var id = await api.tcp.connect('127.0.0.1', TLS_PORT, true);
    var direct = watch(id);
    await api.tcp.write(id, 'ping\n');
    await direct.closed;
    out.direct = direct.events;

    id = await api.tcp.connect('127.0.0.1', TLS_PORT);
    var upgraded = watch(id);
    await api.tcp.write(id, 'STARTTLS\n');
    await upgraded.first;
    out.upgrade = await settle(api.tcp.upgradeTLS(id, 'localhost'));
    await api.tcp.write(id, 'secret\n');
    await upgraded.closed;
    out.upgraded = upgraded.events;

    // A binary stream's bytes, written and read, before and after the upgrade.
    id = await api.tcp.connect('127.0.0.1', TLS_PORT, { binary: true });
    var bytes = [], chunks = [], ready, closedBinary;
    var readyRead = new Promise(function (r) { ready = r; });
    var binaryClosed = new Promise(function (r) { closedBinary = r; });
    api.tcp.onData(id, function (d) {
      chunks.push(d instanceof Uint8Array);
      bytes.push.apply(bytes, Array.from(d));
      if (bytes.length >= 6) ready();
    });
    api.tcp.onClose(id, function (h) { closedBinary(h); });
    await api.tcp.write(id, new TextEncoder().encode('STARTTLS\n').buffer);
    await readyRead;
    await api.tcp.upgradeTLS(id, 'localhost');
    await api.tcp.write(id, new Uint8Array([0x82, 0x00, 0xff, 0x0a]));
    out.binary = { hadError: await binaryClosed, bytes: bytes,
                   allBytes: chunks.every(function (c) { return c; }) };

    out.stranger = await settle(api.tcp.connect('127.0.0.1', STRANGER_PORT, true));
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

TEST(BridgeTls, TlsFromTheStartAndStartTlsThroughTheTestAuthority) {
  // The test authority's certificate and key serve the trusted peer. The stranger pair is one the
  // run is never told to trust.
  const auto& ca = pavix::testing::test_ca();
  SslCtxPtr trusted = server_context(ca.cert_file, ca.key_file);
  SslCtxPtr stranger = server_context(ca.stranger_cert_file, ca.stranger_key_file);
  ASSERT_TRUE(trusted && stranger);
  // Each peer runs serve_tls on its own thread, one connection at a time, with the context for its
  // certificate.
  TcpPeer tls_peer([&](UniqueFd fd) { serve_tls(trusted.get(), std::move(fd)); });
  TcpPeer stranger_peer([&](UniqueFd fd) { serve_tls(stranger.get(), std::move(fd)); });
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/") return not_found();
    return html(page_with(kTlsPage, {{"STRANGER_PORT", std::to_string(stranger_peer.port())},
                                {"TLS_PORT", std::to_string(tls_peer.port())}}));
  });
  RunOptions options;
  // SSL_CERT_FILE points the run's TLS at the test authority, so the trusted peer verifies and the
  // stranger does not.
  options.env["SSL_CERT_FILE"] = ca.ca_file;

  const json form = run_page(site.url("/"), options);

  auto data = [](const char* text) { return json::array({"data", text}); };
  const json closed = json::array({"close", false});
  // TLS from the start: the echo of "ping\n", then an orderly close.
  EXPECT_EQ(form["direct"], json::array({data("got ping\n"), closed}));
  // upgradeTLS resolves with no value, which reaches the form as null.
  EXPECT_EQ(form["upgrade"], json({{"ok", true}, {"value", nullptr}}));
  // The plain "ready\n" and the echo through TLS arrive as separate data events on the same stream
  // id, before the close.
  EXPECT_EQ(form["upgraded"], json::array({data("ready\n"), data("got secret\n"), closed}));
  json bytes = json::array();
  // "ready\n" is 6 bytes and "got " is 4, then the page's four bytes 0x82, 0, 0xff and 0x0a, 14 in
  // all. The length is given because of the zero byte.
  for (unsigned char c : std::string("ready\ngot \x82\0\xff\n", 14)) bytes.push_back(c);
  EXPECT_EQ(form["binary"], json({{"hadError", false}, {"bytes", bytes}, {"allBytes", true}}));
  // The expected error names the host and port, then OpenSSL's text for a self-signed leaf
  // certificate, then the hint the bridge adds for that error.
  const std::string untrusted =
      "TLS with 127.0.0.1:" + std::to_string(stranger_peer.port()) + ": " +
      X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) +
      unknown_issuer_hint(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(form["stranger"], json({{"ok", false}, {"error", untrusted}}));
}

// ------------------------------------------------------------------ HTTP

const char* const kHttpPage = R"(<script>
var api = window.nuvapi;
async function described(response) {
  return { status: response.status, statusText: response.statusText,
           contentType: response.headers.get('content-type'), text: await response.text() };
}
addEventListener('load', async function () {
  try {
    var out = {};
    out.ok = await described(await api.http.fetch('OK_URL'));
    out.notFound = await settle(api.http.fetch('MISSING_URL'));
    out.text = await described(await api.http.fetch(location.origin + '/text'));
    var echo = await api.http.fetch('ECHO_URL',
        { method: 'PUT', headers: { 'X-Test': 'yes' }, body: '\u00e9' });
    out.echo = JSON.parse(await echo.text());
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

const char* const kNonAscii = "h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";

TEST(BridgeHttp, FetchGivesResponsesAndRejectsErrorStatus) {
  // A separate test server on its own port gives the cross-origin responses; a port of 0 means it
  // did not start.
  pavix::testing::HttpTestServer server;
  ASSERT_NE(server.port(), 0);
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    // /text comes from the page's own origin with a charset, so the page must read its non-ASCII
    // text unchanged.
    if (request.path == "/text") return {200, "text/plain; charset=utf-8", kNonAscii};
    if (request.path != "/") return not_found();
    return html(page_with(kHttpPage, {{"OK_URL", server.url("/ok")},
                                 {"MISSING_URL", server.url("/status/404")},
                                 {"ECHO_URL", server.url("/echo")}}));
  });

  const json form = run_page(site.url("/"));

  // The reason phrase and content type are the test server's own, passed through as the page reads
  // them.
  EXPECT_EQ(form["ok"], json({{"status", 200},
                              {"statusText", "Fine Thanks"},
                              {"contentType", "text/plain"},
                              {"text", "ok"}}));
  // A 404 rejects the promise. settle gives the error message, which starts with the URL.
  EXPECT_EQ(form["notFound"],
            json({{"ok", false}, {"error", server.url("/status/404") + ": status code 404"}}));
  EXPECT_EQ(form["text"], json({{"status", 200},
                                {"statusText", "OK"},
                                {"contentType", "text/plain; charset=utf-8"},
                                {"text", kNonAscii}}));
  const json& echo = form["echo"];
  EXPECT_EQ(echo["method"], "PUT");
  // Header names arrive lower-cased, and each value as a list, as the echo describes the request.
  EXPECT_EQ(echo["headers"]["x-test"], json({"yes"}));
  EXPECT_EQ(echo["body"], "w6k=");  // the two bytes of the UTF-8 form of U+00E9
}

// http.fetch as a page uses fetch: what it receives (header bytes, binary
// bodies, large ones, redirects, error statuses), what it sends (each body kind, method
// case), how URLs resolve, and an abort in the middle of a slow body.
const char* const kFetchLikePage = R"(<script>
var api = window.nuvapi;
var SERVER = 'SERVER_URL';
function failure(promise) {
  return promise.then(function (r) { return { resolved: r.status }; },
                      function (e) { return { name: e.name, message: e.message }; });
}
function decoded(byteString) {
  return new TextDecoder().decode(Uint8Array.from(byteString, function (c) { return c.charCodeAt(0); }));
}
async function echo(init) {
  var seen = await (await api.http.fetch(SERVER + '/echo', init)).json();
  return { method: seen.method, type: seen.headers['content-type'] || null, body: seen.body };
}
addEventListener('load', async function () {
  try {
    var out = {};
    var fields = await api.http.fetch(SERVER + '/fields');
    out.fields = {
      disposition: decoded(fields.headers.get('content-disposition')),
      title: decoded(fields.headers.get('x-title')),
      latin1: Array.from(fields.headers.get('x-latin1'), function (c) { return c.charCodeAt(0); }),
      vary: fields.headers.get('vary'),
      link: fields.headers.get('link'),
      folded: fields.headers.get('x-folded'),
      cookie: fields.headers.get('set-cookie'),
      body: await fields.text()
    };
    out.reason = decoded((await api.http.fetch(SERVER + '/reason')).statusText);
    out.characters = await (await api.http.fetch(SERVER + '/characters')).text();
    // Bodies large enough to be read in parts, every kind of character
    // across the ends of parts.
    var pattern = await (await api.http.fetch(location.origin + '/large-text?once')).text();
    var large = await (await api.http.fetch(location.origin + '/large-text')).text();
    var largeBytes = new Uint8Array(await (await api.http.fetch(location.origin + '/large-bytes')).arrayBuffer());
    out.large = { text: large === pattern.repeat(LARGE_REPEAT), length: largeBytes.length,
                  bytes: largeBytes.every(function (b, i) { return b === i % 251; }) };
    // A body cut short after its first parts went to the page.
    out.cut = await api.http.fetch(SERVER + '/cut/' + MIXED).then(function (r) { return r.text(); })
        .then(function (t) { return { length: t.length }; }, function (e) { return { error: e.message }; });
    // Text parts first, then bytes: of a length known ahead, and unknown.
    out.mixed = {};
    for (var path of ['/mixed/', '/mixed-gzip/', '/mixed-chunked/']) {
      var mixed = new Uint8Array(await (await api.http.fetch(SERVER + path + MIXED)).arrayBuffer());
      out.mixed[path] = mixed.length === MIXED && mixed.every(function (b, i) {
        return b === (i < MIXED / 2 ? 120 : i % 251);
      });
    }

    var binary = await api.http.fetch(SERVER + '/all-bytes');
    var bytes = new Uint8Array(await binary.clone().arrayBuffer());
    out.binary = { length: bytes.length, type: binary.headers.get('content-type'),
                   exact: bytes.every(function (b, i) { return b === i; }),
                   blob: (await binary.clone().blob()).size,
                   bytes: Array.from(await binary.clone().bytes()).every(function (b, i) { return b === i; }),
                   replaced: (await binary.text()).split('\ufffd').length - 1 };

    var moved = await api.http.fetch(SERVER + '/redirect/2');
    out.moved = { url: moved.url, redirected: moved.redirected, clone: moved.clone().url,
                  text: await moved.text() };
    var direct = await api.http.fetch(SERVER + '/ok');
    out.direct = { url: direct.url, redirected: direct.redirected };

    var missing = await api.http.fetch(SERVER + '/status/404').catch(function (e) { return e; });
    out.missing = { message: missing.message, status: missing.status, ok: missing.response.ok,
                    text: await missing.response.text() };

    var view = new Uint8Array([9, 0, 1, 255, 9]).subarray(1, 4);
    var form = new FormData();
    form.append('a', '1');
    form.append('f', new Blob(['\u00e9'], { type: 'text/plain' }), 'n.txt');
    out.bodies = {
      text: await echo({ method: 'post', body: '\u00e9' }),
      buffer: await echo({ method: 'put', body: view.slice().buffer }),
      view: await echo({ method: 'POST', body: view }),
      blob: await echo({ method: 'POST', body: new Blob([view], { type: 'image/png' }) }),
      file: await echo({ method: 'POST', headers: { 'content-type': 'application/x-mine' },
                         body: new File(['x'], 'f.txt', { type: 'text/plain' }) }),
      params: await echo({ method: 'POST', body: new URLSearchParams({ a: '1', b: '\u00e9 \u00fc' }) }),
      form: await echo({ method: 'POST', body: form }),
      deleted: await echo({ method: 'delete' })
    };

    out.urls = {};
    var urls = ['rel?who=Zo\u00eb Ada', '/abs', '//' + SERVER.slice(7) + '/ok',
                SERVER.slice(7) + '/ok', 'localhost:' + SERVER.split(':')[2] + '/ok',
                'ftp://127.0.0.1/x', 'http://'];
    for (var i = 0; i < urls.length; i++) {
      out.urls[urls[i]] = await api.http.fetch(urls[i]).then(
          async function (r) { return { url: r.url, text: await r.text() }; },
          function (e) { return { error: e.message }; });
    }

    var early = new AbortController();
    early.abort();
    out.early = await failure(api.http.fetch(SERVER + '/ok', { signal: early.signal }));
    var controller = new AbortController();
    var slow = failure(api.http.fetch('SLOW_URL', { signal: controller.signal }));
    await fetch('/slow-started');
    controller.abort();
    out.abort = await slow;
    out.slowClosed = await (await fetch('/slow-closed')).text();
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

// A server that sends the head and the start of a body, then nothing; it
// tells when it has done so and when the client went away.
struct SlowBody {
  Signal started;
  Signal closed;

  void serve(UniqueFd fd) {
    std::string head;
    // Reads the request head a line at a time until the blank line that ends it. A request body,
    // if any, is not read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::string line = read_line(fd.get());
      // An empty result means the client went away or ten seconds passed. No reply is sent and
      // neither signal is raised.
      if (line.empty()) return;
      head += line;
    }
    // The head promises 100,000 bytes, but only the nine of "the start" follow. The client's read
    // stays open until it stops on its own.
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe start";
    if (!send_all(fd.get(), part.data(), part.size())) return;
    // started is raised only after the partial body was written. closed is raised only if the
    // client ends the connection within 20 s after that.
    started.set();
    if (pavix::testing::sees_end_of_stream(fd.get(), 20s)) closed.set();
  }
  // The page asks the test's site whether the body has started, and
  // whether its client went away.
  std::optional<HttpReply> answer(const std::string& path) {
    if (path == "/slow-started") {
      return HttpReply{200, "text/plain", started.wait() ? "yes" : "no"};
    }
    if (path == "/slow-closed") {
      return HttpReply{200, "text/plain", closed.wait() ? "closed" : "open"};
    }
    // Paths that are not its own fall through, so a site handler can try this first and then go on
    // with its other paths.
    return std::nullopt;
  }
};

bool accepts(std::uint16_t port) {
  // A blocking connect to loopback, true only when something accepts on the port. The socket
  // closes as fd goes out of scope, so each probe is one short connection to the server.
  const UniqueFd fd = open_socket(AF_INET, SOCK_STREAM);
  const SocketAddress address = ipv4_address(INADDR_LOOPBACK, port);
  return fd && ::connect(fd.get(), address.get(), address.length) == 0;
}

// A server from a Debian package, run by the test in the foreground with a
// configuration of the test's own, and stopped when the test ends.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer into argv's strings, which stay alive through the exec. The array ends
    // with the null pointer execvp requires.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // On a failed fork pid_ is -1, and the object behaves as a server that has ended.
    pid_ = fork();
    if (pid_ == 0) {
      // execvp returns only on failure. The child then leaves through _exit with status 127, so
      // the test process's exit handlers and buffered output are not run a second time.
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Daemon() {
    // Skipped when the fork failed or running() already reaped the child. Otherwise the server
    // gets SIGTERM and the test waits for it to end.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // False once it has ended (one that could not bind its port ends at once).
  bool running() {
    if (pid_ <= 0) return false;
    // WNOHANG returns 0 while the child still runs. Only a return of pid_ means it ended; the pid
    // is then dropped so the destructor does not signal a reaped process.
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A server from a Debian package on `count` ports found free. A port is
// free only until someone binds it, and tests that run at once may find the
// same one: a server that could not bind its ports ends, and is started
// again on others, three times at most. `argv_for(ports)` writes the
// server's configuration and names its command.
bool serve_on_free_ports(std::optional<Daemon>& server, std::vector<std::uint16_t>& ports,
                         std::size_t count,
                         const std::function<std::vector<std::string>(
                             const std::vector<std::uint16_t>&)>& argv_for) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // ports is cleared on each attempt, so after success it holds only the ports the running
    // server was given.
    ports.clear();
    {
      // Held open together, so that the ports differ.
      std::vector<pavix::testing::LoopbackListener> held(count);
      // The listeners close again at the end of this block, just before the server starts. A port
      // may still be taken in between, which a later attempt covers.
      for (const auto& listener : held) ports.push_back(listener.port);
    }
    // Stops an earlier attempt's server, if any, before the next one starts.
    server.reset();
    // argv_for sees the new ports before the server starts, so it can write them into its
    // configuration.
    server.emplace(argv_for(ports));
    const auto all_accept = [&] {
      return std::all_of(ports.begin(), ports.end(), [](std::uint16_t p) { return accepts(p); });
    };
    // Waits up to 20 s for the server either to end or to accept on every port. Success needs it
    // still running afterwards; a wait that ended because it stopped counts as a failed attempt.
    if (eventually([&] { return !server->running() || all_accept(); }, 20s) &&
        server->running()) {
      return true;
    }
  }
  // After three failed attempts, server holds the last, ended process.
  return false;
}

// nginx from its Debian package, as a site people log in to: HTTPS with the
// test authority's certificate, offering HTTP/2, and plain HTTP on a second
// port. Every answer says which protocol carried the request; /login sets a
// session cookie, /whoami says which cookies came with the request.
class Nginx {
 public:
  explicit Nginx(const pavix::testing::TestCa& ca) {
    std::vector<std::uint16_t> ports;
    // The lambda stores both ports before configure writes them into the file: p[0] for TLS and
    // p[1] for plain HTTP.
    ready_ = serve_on_free_ports(process_, ports, 2, [&](const std::vector<std::uint16_t>& p) {
      tls_port_ = p[0];
      plain_port_ = p[1];
      return configure(ca);
    });
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ready() const { return ready_; }
  // With an empty path this gives the TLS origin, which the session page puts before its own
  // paths.
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
  }

 private:
  std::vector<std::string> configure(const pavix::testing::TestCa& ca) {
    const std::string dir = dir_.path().string();
    // "daemon off" and "master_process off" keep nginx a single foreground process, the Daemon's
    // own child, which SIGTERM reaches. The /login block repeats X-Protocol because in nginx a
    // location's add_header replaces the server's instead of adding to them.
    dir_.write("nginx.conf", e2e::fill(R"(daemon off;
master_process off;
pid DIR/nginx.pid;
error_log DIR/error.log;
events {}
http {
  access_log off;
  client_body_temp_path DIR; proxy_temp_path DIR; fastcgi_temp_path DIR;
  uwsgi_temp_path DIR; scgi_temp_path DIR;
  server {
    listen 127.0.0.1:TLS_PORT ssl http2;
    listen 127.0.0.1:PLAIN_PORT;
    ssl_certificate CERT;
    ssl_certificate_key KEY;
    add_header X-Protocol $server_protocol always;
    default_type text/plain;
    location = /login {
      add_header X-Protocol $server_protocol always;
      add_header Set-Cookie "sid=s3cret; Path=/; HttpOnly" always;
      return 204;
    }
    location = /whoami { return 200 "$http_cookie"; }
  }
}
)", {{"DIR", dir}, {"TLS_PORT", std::to_string(tls_port_)},
                                             {"PLAIN_PORT", std::to_string(plain_port_)},
                                             {"CERT", ca.cert_file}, {"KEY", ca.key_file}}));
    // -p sets the prefix to the test directory, -e the error log from startup on, and -c the
    // configuration just written.
    return {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
  }

  // Declared before process_, so the server is stopped before its directory goes.
  TempDir dir_;
  std::uint16_t tls_port_ = 0, plain_port_ = 0;
  std::optional<Daemon> process_;
  bool ready_ = false;
};

const char* const kSessionPage = R"(<script>
var api = window.nuvapi;
async function visit(url, credentials) {
  var r = await api.http.fetch(url, credentials ? { credentials: credentials } : undefined);
  return { protocol: r.headers.get('x-protocol'), text: await r.text() };
}
async function status(url) {
  try {
    var r = await api.http.fetch(url);
    return [r.status, r.statusText];
  } catch (e) {
    return [e.response.status, e.response.statusText];
  }
}
addEventListener('load', async function () {
  try {
    var out = {};
    out.before = await visit('HTTPS/whoami', 'include');
    out.anonymous_login = await visit('HTTPS/login');
    out.not_kept = await visit('HTTPS/whoami', 'include');
    out.login = await visit('HTTPS/login', 'include');
    out.after = await visit('HTTPS/whoami', 'include');
    out.not_sent = await visit('HTTPS/whoami');
    out.same_origin = await visit('HTTPS/whoami', 'same-origin');
    out.plain = await visit('PLAIN/whoami', 'include');
    out.ok = await status('HTTPS/whoami');
    out.missing = await status('HTTPS/missing');
    out.late = await (await api.http.fetch('/late')).text();
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

// http.fetch speaks HTTP/2 where the server offers it over TLS and HTTP/1.1
// in clear, and the page sees no difference (statusText reads as HTTP/1.1's
// reason phrase). Cookies go along only with credentials: 'include', as
// fetch asks for them: then the cookie a login sets goes with the later
// requests to that host, whichever port; without, a call neither sends nor
// keeps one.
TEST(BridgeHttp, FetchSendsCookiesWhenAskedAndSpeaksHttp2OverTls) {
  const auto& ca = pavix::testing::test_ca();
  // nginx runs for the whole test. ready() is false when no attempt had it accepting on both
  // ports.
  const Nginx nginx(ca);
  ASSERT_TRUE(nginx.ready()) << "nginx did not start";
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/late") {
      // A long poll: the answer starts after 20 s, within the page's wait.
      std::this_thread::sleep_for(20s);
      return {200, "text/plain", "late"};
    }
    if (request.path != "/") return not_found();
    return html(page_with(kSessionPage, {{"HTTPS", nginx.https("")}, {"PLAIN", nginx.http("")}}));
  });
  RunOptions options;
  options.env["SSL_CERT_FILE"] = ca.ca_file;

  const json form = run_page(site.url("/"), options);

  // Every TLS answer must have come over HTTP/2. An empty body from /whoami means no cookie came
  // with that request.
  const json empty = {{"protocol", "HTTP/2.0"}, {"text", ""}};
  const json session = {{"protocol", "HTTP/2.0"}, {"text", "sid=s3cret"}};
  EXPECT_EQ(form["before"], empty);
  EXPECT_EQ(form["anonymous_login"], empty);
  EXPECT_EQ(form["not_kept"], empty);
  // The login answer is a 204 with no body, so its text is empty even when it sets the cookie.
  EXPECT_EQ(form["login"], empty);
  EXPECT_EQ(form["after"], session);
  EXPECT_EQ(form["not_sent"], empty);
  EXPECT_EQ(form["same_origin"], empty);
  // The cookie set over the TLS port is sent to the plain port too, over HTTP/1.1.
  EXPECT_EQ(form["plain"], json({{"protocol", "HTTP/1.1"}, {"text", "sid=s3cret"}}));
  // Both statuses come with HTTP/1.1 reason phrases. The 404's is read from the rejection's
  // response.
  EXPECT_EQ(form["ok"], json({200, "OK"}));
  EXPECT_EQ(form["missing"], json({404, "Not Found"}));
  // The 20 s pause on /late fell within the run's wait, and the body still arrived.
  EXPECT_EQ(form["late"], "late");
}

// Posts two fetches of its own under one call id: the second is refused at
// once, and the first is left to its document, whose end (a navigation)
// must end its transfer too.
const char* const kSameCallIdPage = R"(<script>
function post(url) {
  window.ipc.postMessage(JSON.stringify({ _action: 'http-fetch', _cbid: 'same', url: url,
                                          method: 'GET', headers: '{}', body: '' }));
}
window._nuvapiReject = function (id, e) {
  location.href = '/next?' + encodeURIComponent(JSON.stringify({ id: id, error: e }));
};
addEventListener('load', async function () {
  post('SLOW_URL');
  await fetch('/slow-started');
  post('SLOW_URL');
});
</script>)";

const char* const kAfterPage = R"(<script>
addEventListener('load', async function () {
  var refused = JSON.parse(decodeURIComponent(location.search.slice(1)));
  report({ refused: refused, first: await (await fetch('/slow-closed')).text() });
});
</script>)";

TEST(BridgeHttp, ACallIdInUseIsRefusedAndTheFirstTransferEndsWithItsDocument) {
  SlowBody slow;
  // The slow peer serves one connection at a time on its own thread. Its signals are what the site
  // answers /slow-started and /slow-closed from.
  TcpPeer slow_peer([&](UniqueFd fd) { slow.serve(std::move(fd)); });
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      // SLOW_URL is a plain HTTP URL at the slow peer. SlowBody reads only the head, so the /slow
      // path plays no part.
      return html(page_with(kSameCallIdPage, {{"SLOW_URL", "http://127.0.0.1:" +
                                                              std::to_string(slow_peer.port()) +
                                                              "/slow"}}));
    }
    // The page reached after the refusal. It reports the refusal from its query and asks whether
    // the first transfer's connection was closed.
    if (request.path == "/next") return html(page_with(kAfterPage, {}));
    if (auto reply = slow.answer(request.path)) return *reply;
    return not_found();
  });

  const json form = run_page(site.url("/"));

  // The refusal names the call id and reached the page's own reject function, which navigated to
  // /next.
  EXPECT_EQ(form["refused"], json({{"id", "same"}, {"error", "call id in use"}}));
  // "closed" means the slow peer saw its client end the connection once the first document was
  // left.
  EXPECT_EQ(form["first"], "closed");
}

// Holds an embedded zero byte, quotes, a backslash, the separators U+2028 and U+2029, an accented
// letter and an emoji. The /characters text must equal all of it.
constexpr char kCharacters[] = "\"q\" \\ \0 \u2028\u2029 caf\u00e9 \U0001F600 end";
// Without NUL, which a part carries only in the slower form the unit tests
// cover.
constexpr char kLargePattern[] = "\"q\" \\ \r\n \u2028\u2029 caf\u00e9 \U0001F600 end ";
// kLargePattern is 31 bytes of UTF-8, so the large text is 3,100,031 bytes. The page fetches one
// copy with ?once and checks that the full body equals it repeated LARGE_REPEAT times.
constexpr int kLargeRepeat = 100'001;
// 3,145,735 bytes, byte i being i % 251: byte 251 is 0 and byte 300 is 49. The page checks every
// byte by the same rule.
constexpr std::size_t kLargeBytes = (3 << 20) + 7;

TEST(BridgeHttp, FetchBehavesAsFetchDoes) {
  pavix::testing::HttpTestServer server;
  ASSERT_NE(server.port(), 0);
  SlowBody slow;
  // The abort check needs a body that never finishes, which SlowBody serves at SLOW_URL.
  TcpPeer slow_peer([&](UniqueFd fd) { slow.serve(std::move(fd)); });
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/") {
      // MIXED is 3 << 20, 3,145,728 bytes. The page expects its first half to be 120 and the rest
      // i % 251.
      return html(
          page_with(kFetchLikePage,
               {{"SERVER_URL", server.url("")},
                {"SLOW_URL", "http://127.0.0.1:" + std::to_string(slow_peer.port()) + "/slow"},
                {"LARGE_REPEAT", std::to_string(kLargeRepeat)},
                {"MIXED", std::to_string(3 << 20)}}));
    }
    if (request.path == "/large-text") {
      std::string text;
      // Any query other than "once" gives the full repetition.
      const int repeat = request.query == "once" ? 1 : kLargeRepeat;
      for (int i = 0; i < repeat; ++i) text.append(kLargePattern);
      return {200, "text/plain; charset=utf-8", text};
    }
    if (request.path == "/large-bytes") {
      std::string bytes(kLargeBytes, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
      return {200, "application/octet-stream", bytes};
    }
    if (auto reply = slow.answer(request.path)) return *reply;
    // Every other path on the page's own origin answers with "site", the path and the query. This
    // is how the URL checks see where a relative URL went.
    return {200, "text/plain", "site " + request.path + " " + request.query};
  });

  const json form = run_page(site.url("/"));

  // The page decodes these header values from their bytes as UTF-8. latin1 lists the code units of
  // a value that has a byte above 0x7f. set-cookie is hidden from the page, so it reads null.
  EXPECT_EQ(form["fields"],
            json({{"disposition", "attachment; filename=\"\xe6\x97\xa5\xe6\x9c\xac.txt\""},
                  {"title", "\xe6\x97\xa5\xe6\x9c\xac"},
                  {"latin1", {99, 97, 102, 0xe9}},
                  {"vary", "Accept, Accept-Encoding"},
                  {"link", "<a>, <b>"},
                  {"folded", "first second"},
                  {"cookie", nullptr},
                  {"body", "ok"}}));
  // The reason phrase, read as bytes and decoded as UTF-8 by the page, arrives whole.
  EXPECT_EQ(form["reason"], "Tr\xc3\xa8s bien");
  // sizeof counts the terminating zero, so sizeof - 1 keeps the embedded \0 and everything after
  // it.
  EXPECT_EQ(form["characters"], std::string(kCharacters, sizeof kCharacters - 1));
  EXPECT_EQ(form["large"], json({{"text", true}, {"length", kLargeBytes}, {"bytes", true}}));
  EXPECT_EQ(form["mixed"],
            json({{"/mixed/", true}, {"/mixed-gzip/", true}, {"/mixed-chunked/", true}}));
  // The cut body ends early; 1572864 is half of MIXED (3,145,728). The page sees a rejection with
  // the transfer error, not a shorter text.
  EXPECT_EQ(form["cut"],
            json({{"error", server.url("/cut/" + std::to_string(3 << 20)) +
                                ": Network Error: transfer closed with 1572864 bytes remaining "
                                "to read"}}));
  // The body is the 256 bytes 0 to 255. Read as text, each of the 128 bytes from 0x80 up is
  // invalid where it stands and becomes one U+FFFD, which the split count gives.
  EXPECT_EQ(form["binary"], json({{"length", 256},
                                  {"type", "application/octet-stream"},
                                  {"exact", true},
                                  {"blob", 256},
                                  {"bytes", true},
                                  {"replaced", 128}}));
  // After two redirects, url is the final /ok and redirected is true. A clone keeps the same url.
  EXPECT_EQ(form["moved"], json({{"url", server.url("/ok")},
                                 {"redirected", true},
                                 {"clone", server.url("/ok")},
                                 {"text", "ok"}}));
  EXPECT_EQ(form["direct"], json({{"url", server.url("/ok")}, {"redirected", false}}));
  // The rejection carries the response, whose body is still readable from the error.
  EXPECT_EQ(form["missing"], json({{"message", server.url("/status/404") + ": status code 404"},
                                   {"status", 404},
                                   {"ok", false},
                                   {"text", "status body"}}));

  const json& bodies = form["bodies"];
  // Each echo describes the method, the content type (a list, or null when none was sent) and the
  // body in Base64. This builds the same shape from raw bytes.
  auto sent = [](const char* method, const json& type, const std::string& bytes) {
    return json({{"method", method}, {"type", type}, {"body", base64_encode(bytes)}});
  };
  // The view is bytes 1..3 of [9, 0, 1, 255, 9], so buffer, view and blob all send 0x00 0x01 0xff
  // and none of the 9s around them.
  const std::string three("\x00\x01\xff", 3);
  const json none;
  // A lower-case method is sent upper-case, and a string body goes as UTF-8 with the text type.
  EXPECT_EQ(bodies["text"], sent("POST", {"text/plain;charset=UTF-8"}, "\xc3\xa9"));
  EXPECT_EQ(bodies["buffer"], sent("PUT", none, three));
  EXPECT_EQ(bodies["view"], sent("POST", none, three));
  EXPECT_EQ(bodies["blob"], sent("POST", {"image/png"}, three));
  // The content type given in init wins over the File's own type.
  EXPECT_EQ(bodies["file"], sent("POST", {"application/x-mine"}, "x"));
  EXPECT_EQ(bodies["params"], sent("POST", {"application/x-www-form-urlencoded;charset=UTF-8"},
                                   "a=1&b=%C3%A9+%C3%BC"));
  // A DELETE without a body sends no content type and an empty body.
  EXPECT_EQ(bodies["deleted"], sent("DELETE", none, ""));
  // The browser's own multipart encoding, with the boundary it announces.
  const std::string type = bodies["form"]["type"][0].get<std::string>();
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind at 0 tests a prefix: the type must start with the multipart prefix, and what follows is
  // the boundary.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // Parts open with "--" and the boundary, and the body ends with that line followed by "--".
  const std::string boundary = "--" + type.substr(prefix.size());
  const auto multipart = base64_decode(bodies["form"]["body"].get<std::string>());
  ASSERT_TRUE(multipart.ok());
  const auto& form_bytes = multipart.value();
  EXPECT_EQ(std::string(form_bytes.begin(), form_bytes.end()),
            boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + boundary +
                "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\n\xc3\xa9\r\n" +
                boundary + "--\r\n");

  const std::string port = std::to_string(server.port());
  const std::string host = "127.0.0.1:" + port;
  json urls = form["urls"];
  // Only the start of the bad-URL message is fixed. The entry is checked here and removed before
  // the exact comparison of the rest.
  EXPECT_EQ(urls["http://"].value("error", "").rfind("http://: Bad URL: ", 0), 0u) << urls;
  urls.erase("http://");
  // A space is percent-encoded, and a protocol-relative URL takes the page's scheme. A host
  // without a scheme is a path on the page's origin, and "localhost:" is read as a scheme, so it
  // is refused like ftp.
  EXPECT_EQ(
      urls,
      json({{"rel?who=Zo\xc3\xab Ada",
             {{"url", site.url("/rel?who=Zo%C3%AB%20Ada")},
              {"text", "site /rel who=Zo%C3%AB%20Ada"}}},
            {"/abs", {{"url", site.url("/abs")}, {"text", "site /abs "}}},
            {"//" + host + "/ok", {{"url", server.url("/ok")}, {"text", "ok"}}},
            {host + "/ok",
             {{"url", site.url("/" + host + "/ok")}, {"text", "site /" + host + "/ok "}}},
            {"localhost:" + port + "/ok",
             {{"error",
               "localhost:" + port + "/ok: Unknown Scheme: only http and https URLs are fetched"}}},
            {"ftp://127.0.0.1/x",
             {{"error",
               "ftp://127.0.0.1/x: Unknown Scheme: only http and https URLs are fetched"}}}}));

  // The message is the engine's own text for an abort: checked only to be
  // the same for an abort before the call and one during it.
  const json aborted = {{"name", "AbortError"}, {"message", form["abort"].value("message", "")}};
  EXPECT_EQ(form["early"], aborted) << form["early"];
  EXPECT_EQ(form["abort"], aborted);
  // Aborting the slow fetch also closed its connection, which the slow peer saw.
  EXPECT_EQ(form["slowClosed"], "closed");
}


// ------------------------------------------------------------------ binary streams

// Script for pages that speak a binary protocol: a reader of one binary
// stream whose take(n) waits for n more bytes.
const char* const kByteReader = R"(<script>
function byteReader(id) {
  var buffer = new Uint8Array(0), waiting = null, notBytes = 0, failure = null;
  function check() {
    if (!waiting) return;
    if (failure) { var f = waiting; waiting = null; f.reject(new Error(failure)); return; }
    if (buffer.length < waiting.n) return;
    var w = waiting;
    waiting = null;
    var out = buffer.slice(0, w.n);
    buffer = buffer.slice(w.n);
    w.resolve(out);
  }
  window.nuvapi.tcp.onData(id, function (chunk) {
    if (!(chunk instanceof Uint8Array)) { notBytes += 1; chunk = new TextEncoder().encode(chunk); }
    var joined = new Uint8Array(buffer.length + chunk.length);
    joined.set(buffer);
    joined.set(chunk, buffer.length);
    buffer = joined;
    check();
  });
  window.nuvapi.tcp.onClose(id, function () { failure = 'closed by the peer'; check(); });
  return {
    take: function (n) {
      return new Promise(function (resolve, reject) {
        waiting = { n: n, resolve: resolve, reject: reject };
        check();
      });
    },
    notBytes: function () { return notBytes; }
  };
}
function ascii(text) { return new TextEncoder().encode(text); }
function concat(parts) {
  var n = 0;
  parts.forEach(function (p) { n += p.length; });
  var out = new Uint8Array(n), at = 0;
  parts.forEach(function (p) { out.set(p, at); at += p.length; });
  return out;
}
</script>
)";

// MQTT 3.1.1 by hand: CONNECT, SUBSCRIBE (first byte 0x82), and a retained
// PUBLISH whose 200-byte payload takes every byte from 0 to 199 and whose
// length needs two bytes. The broker sends the publish back to the page's
// own subscription.
const char* const kMqttPage = R"(<script>
addEventListener('load', async function () {
  try {
    var api = window.nuvapi, out = {};
    var id = await api.tcp.connect('127.0.0.1', MQTT_PORT, { binary: true });
    var reader = byteReader(id);
    var topic = ascii('pavix/bytes');
    await api.tcp.write(id, new Uint8Array([0x10, 17, 0, 4, 0x4d, 0x51, 0x54, 0x54, 4, 2, 0, 60,
                                            0, 5, 0x70, 0x61, 0x76, 0x69, 0x78]));
    out.connack = Array.from(await reader.take(4));
    await api.tcp.write(id, concat([new Uint8Array([0x82, 16, 0, 1, 0, topic.length]), topic,
                                    new Uint8Array([0])]).buffer);
    out.suback = Array.from(await reader.take(5));
    var payload = new Uint8Array(200);
    for (var i = 0; i < payload.length; i++) payload[i] = i;
    var length = 2 + topic.length + payload.length;
    var publish = concat([new Uint8Array([0x31, (length & 0x7f) | 0x80, length >> 7, 0,
                                          topic.length]), topic, payload]);
    // A view on part of a larger buffer sends only its part.
    var larger = new Uint8Array(publish.length + 8);
    larger.set(publish, 4);
    await api.tcp.write(id, new DataView(larger.buffer, 4, publish.length));
    var back = await reader.take(publish.length);
    out.back = { head: Array.from(back.slice(0, 3)),
                 samePayload: back.slice(5 + topic.length).join() === payload.join() };
    out.notBytes = reader.notBytes();
    api.tcp.close(id);
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

// A page speaks MQTT to mosquitto from its Debian package; mosquitto_sub
// receives the page's 200-byte publish byte for byte.
TEST(BridgeBinaryTcp, SpeaksMqttToMosquitto) {
  TempDir dir;
  std::optional<Daemon> broker;
  std::vector<std::uint16_t> ports;
  // One port. The configuration is rewritten in the same directory on each attempt.
  ASSERT_TRUE(serve_on_free_ports(broker, ports, 1, [&](const std::vector<std::uint16_t>& p) {
    dir.write("mosquitto.conf", e2e::fill(R"(listener PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
)", {{"PORT", std::to_string(p[0])}}));
    // mosquitto runs in the foreground unless told otherwise, so the Daemon's child is the broker
    // itself.
    return std::vector<std::string>{"mosquitto", "-c", (dir.path() / "mosquitto.conf").string()};
  })) << "mosquitto did not start";
  const std::uint16_t port = ports[0];
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/") return not_found();
    // The byte-reader script comes before the page's, so byteReader, ascii and concat exist when
    // the page runs. The meta tag sets UTF-8 for the document.
    return html(std::string("<!doctype html><meta charset=\"utf-8\">") + kByteReader +
                page_with(kMqttPage, {{"MQTT_PORT", std::to_string(port)}}));
  });

  const json form = run_page(site.url("/"));

  // take(4) and take(5) read the acknowledgements exactly, so their bytes are compared as read.
  EXPECT_EQ(form["connack"], json({0x20, 2, 0, 0}));
  EXPECT_EQ(form["suback"], json({0x90, 3, 0, 1, 0}));
  // Live delivery to a subscriber clears the retain flag.
  EXPECT_EQ(form["back"], json({{"head", {0x30, 0xd5, 1}}, {"samePayload", true}}));
  // The remaining length 2 + 11 + 200 = 213 is written in two bytes: (213 & 0x7f) | 0x80 = 0xd5,
  // then 213 >> 7 = 1, the head checked above. notBytes 0 means every chunk on the binary stream
  // came as a Uint8Array.
  EXPECT_EQ(form["notBytes"], 0);
  // The message was retained, so a subscriber that comes now gets it.
  const std::string received = command_output(
      "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) +
      " -t pavix/bytes -C 1 -W 20 -N | od -An -v -tu1");
  std::string expected;
  // The expected text is "0 1 2 ... 199", the page's payload.
  for (int i = 0; i < 200; ++i) expected += (expected.empty() ? "" : " ") + std::to_string(i);
  // od prints unsigned bytes in decimal with no offsets (-An) and without folding repeated lines
  // (-v). Reading them back as words drops its spacing and line breaks.
  std::istringstream numbers(received);
  std::string got, value;
  while (numbers >> value) got += (got.empty() ? "" : " ") + value;
  EXPECT_EQ(got, expected);
}

// RESP by hand: each stream SETs a 1 MiB random value of its own and GETs
// the other stream's, one stream plain and one with TLS.
const char* const kRedisPage = R"(<script>
function randomBytes(n) {
  var out = new Uint8Array(n);
  for (var at = 0; at < n; at += 65536) crypto.getRandomValues(out.subarray(at, at + 65536));
  return out;
}
function command(words) {
  var parts = [ascii('*' + words.length + '\r\n')];
  words.forEach(function (w) {
    var bytes = typeof w === 'string' ? ascii(w) : w;
    parts.push(ascii('$' + bytes.length + '\r\n'), bytes, ascii('\r\n'));
  });
  return concat(parts);
}
async function line(reader) {
  var text = '';
  while (!text.endsWith('\r\n')) text += String.fromCharCode((await reader.take(1))[0]);
  return text;
}
async function hex(bytes) {
  var digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, function (b) { return (b + 0x100).toString(16).slice(1); }).join('');
}
async function open(tls) {
  var id = await window.nuvapi.tcp.connect('127.0.0.1', tls ? TLS_PORT : PLAIN_PORT,
                                           { tls: tls, binary: true });
  return { id: id, reader: byteReader(id) };
}
addEventListener('load', async function () {
  try {
    var api = window.nuvapi, out = {};
    var plain = await open(false), tls = await open(true);
    var values = { plain: randomBytes(1 << 20), tls: randomBytes(1 << 20) };
    for (var name of ['plain', 'tls']) {
      var s = name === 'plain' ? plain : tls;
      await api.tcp.write(s.id, command(['SET', 'pavix:' + name, values[name]]).buffer);
      out['set:' + name] = await line(s.reader);
      out['sha:' + name] = await hex(values[name]);
    }
    for (var [name, s] of [['plain', tls], ['tls', plain]]) {
      await api.tcp.write(s.id, command(['GET', 'pavix:' + name]));
      var head = await line(s.reader);
      var value = await s.reader.take(1 << 20);
      var end = await s.reader.take(2);
      out['get:' + name] = { head: head, same: value.join() === values[name].join(),
                             end: Array.from(end), notBytes: s.reader.notBytes() };
    }
    report(out);
  } catch (e) { fail(e); }
});
</script>)";

// The value redis holds under `key`, as its SHA-256 in hex.
std::string stored_sha256(std::uint16_t port, const std::string& key) {
  // --raw ends the value with a line feed of its own.
  return command_output("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " --raw GET " +
                        key + " | head -c 1048576 | sha256sum | cut -d' ' -f1");
}

// A page SETs and GETs 1 MiB random binary values in redis-server from its
// Debian package, over a plain stream and a TLS one; every byte stays.
TEST(BridgeBinaryTcp, StoresBinaryValuesInRedis) {
  const auto& ca = pavix::testing::test_ca();
  TempDir dir;
  const std::string d = dir.path().string();
  std::optional<Daemon> redis;
  std::vector<std::uint16_t> ports;
  // p[0] is the plain port and p[1] the TLS one. save "" and appendonly no keep redis from writing
  // data files, and tls-auth-clients no lets the page connect without a client certificate.
  ASSERT_TRUE(serve_on_free_ports(redis, ports, 2, [&](const std::vector<std::uint16_t>& p) {
    dir.write("redis.conf", e2e::fill(R"(bind 127.0.0.1
port PORT
tls-port TLS_PORT
tls-cert-file CERT
tls-key-file KEY
tls-ca-cert-file CA
tls-auth-clients no
save ""
appendonly no
dir DIR
logfile DIR/redis.log
daemonize no
)", {{"TLS_PORT", std::to_string(p[1])}, {"PORT", std::to_string(p[0])},
         {"CERT", ca.cert_file}, {"KEY", ca.key_file}, {"CA", ca.ca_file}, {"DIR", d}}));
    // daemonize no keeps redis-server the Daemon's own child.
    return std::vector<std::string>{"redis-server", d + "/redis.conf"};
  })) << "redis-server did not start";
  const std::uint16_t port = ports[0], tls_port = ports[1];
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path != "/") return not_found();
    return html(std::string("<!doctype html><meta charset=\"utf-8\">") + kByteReader +
                page_with(kRedisPage, {{"TLS_PORT", std::to_string(tls_port)},
                                       {"PLAIN_PORT", std::to_string(port)}}));
  });
  RunOptions options;
  // The run trusts the test authority, whose certificate redis serves on its TLS port.
  options.env["SSL_CERT_FILE"] = ca.ca_file;

  // The page's digest writes each byte as two hex digits: 10 becomes "10a" and then "0a", the form
  // sha256sum prints.
  const json form = run_page(site.url("/"), options);

  // Each value is SET on its own stream and read back with GET over the other stream.
  // stored_sha256 reads both keys over the plain port, and head -c drops redis-cli's added line
  // feed so the digest covers the 1 MiB value alone.
  for (const std::string name : {"plain", "tls"}) {
    SCOPED_TRACE(name);
    // The page reads "+OK\r\n" a byte at a time until CR LF.
    EXPECT_EQ(form["set:" + name], "+OK\r\n");
    // The bulk reply head announces 1048576 bytes, 1 << 20. The value then arrives whole, followed
    // by CR LF (13, 10), all as bytes.
    EXPECT_EQ(form["get:" + name], json({{"head", "$1048576\r\n"}, {"same", true},
                                         {"end", {13, 10}}, {"notBytes", 0}}));
    // What redis holds is what the page wrote.
    EXPECT_EQ(stored_sha256(port, "pavix:" + name), form["sha:" + name]);
  }
}

}  // namespace
}  // namespace pavix::e2e
