// Folder mode end to end: a small local web app (tests/fixtures/folder_app)
// runs from a copy of its folder through the pavix scheme and reports what it
// could load, store and call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/socket.hpp"
#include "harness.hpp"
#include "page_api_support.hpp"

namespace pavix::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string SECRET = "secret beside the content folder";
constexpr std::size_t kBigSize = 20 * 1024 * 1024;

// The same hash the page computes: h = h * 31 + byte, modulo 2^32.
std::uint32_t hash_bytes(const std::string& bytes) {
  std::uint32_t h = 0;
  for (unsigned char b : bytes) h = h * 31U + b;
  return h;
}

std::string big_file_bytes() {
  std::string bytes(kBigSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  }
  return bytes;
}

// A loopback UDP socket that the page's native calls send to.
class UdpSink {
 public:
  UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("udp sink");
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // A datagram already waiting, without blocking.
  std::string take() const {
    char buffer[2048];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// <tmp>/secret.txt beside <tmp>/site/app, a copy of the fixture app, so that
// "../../secret.txt" from the content folder names a real file.
class FolderMode : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_.path() / "site" / "app";
    fs::create_directories(app_.parent_path());
    fs::copy(fs::path(PAVIX_TEST_FIXTURES) / "folder_app", app_, fs::copy_options::recursive);
    root_.write("secret.txt", SECRET);
  }

  void write_config(const json& config) const {
    std::ofstream(app_ / "config.json", std::ios::binary) << config.dump();
  }

  // Runs the app and returns its report.
  json run_app(const std::string& url, RunOptions options, std::string* err = nullptr) const {
    const json input = {{"url", url}, {"contentDir", app_.string()}, {"timeout", 60}};
    Finished run = run_to_end(input.dump() + "\n", std::move(options));
    if (err) *err = run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const json result = json::parse(run.out, nullptr, false);
    const bool done = result.is_object() && result.value("button", "") == "done";
    EXPECT_TRUE(done) << run.out << run.err;
    if (!done) return json::object();
    return json::parse(result.value("value", "{}"));
  }

  TempDir root_;
  TempDir data_home_;
  fs::path app_;
  UdpSink udp_;
};

// A sparse file larger than memory and swap together, so that reading it
// whole must fail to allocate; empty when that cannot be arranged safely
// (with overcommit always on, the allocation would succeed and fill memory).
std::string sparse_file_beyond_memory(const fs::path& path) {
  if (command_output("cat /proc/sys/vm/overcommit_memory") == "1") return {};
  std::uintmax_t kib = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string name, unit; meminfo >> name;) {
    std::uintmax_t value = 0;
    meminfo >> value >> unit;
    if (name == "MemTotal:" || name == "SwapTotal:") kib += value;
  }
  std::ofstream(path, std::ios::binary).flush();
  std::error_code ec;
  fs::resize_file(path, 2 * kib * 1024, ec);
  return ec ? std::string() : path.filename().string();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(FolderMode, AppLoadsFromItsFolderAndKeepsItsStorage) {
  write_config({{"udpPort", udp_.port()}});
  RunOptions first;
  first.data_home = data_home_.path().string();
  first.env["PAVIX_DEBUG"] = "1";
  std::string err;
  const json report = run_app("index.html#top", first, &err);
  ASSERT_FALSE(report.empty());

  EXPECT_EQ(report["origin"], "pavix://localhost");
  EXPECT_EQ(report["href"], "pavix://localhost/index.html#top");
  EXPECT_EQ(report["secure"], true);

  struct Expected {
    const char* path;
    int status;
    const char* type;
  };
  for (const Expected& e : {Expected{"index.html", 200, "text/html; charset=utf-8"},
                            Expected{"style.css", 200, "text/css; charset=utf-8"},
                            Expected{"app.js", 200, "text/javascript; charset=utf-8"},
                            Expected{"lib/checks.mjs", 200, "text/javascript; charset=utf-8"},
                            Expected{"img/logo.png", 200, "image/png"},
                            Expected{"data.json", 200, "application/json; charset=utf-8"},
                            Expected{"data.json#part", 200, "application/json; charset=utf-8"},
                            Expected{"hello%20world.txt", 200, "text/plain; charset=utf-8"},
                            Expected{"missing.png", 404, "text/plain; charset=utf-8"}}) {
    SCOPED_TRACE(e.path);
    const json& info = report["resources"][e.path];
    EXPECT_EQ(info["status"], e.status);
    EXPECT_EQ(info["type"], e.type);
    EXPECT_EQ(info["allowOrigin"], "pavix://localhost");
  }
  EXPECT_EQ(report["resources"]["data.json"]["text"], "{\"greeting\": \"hello from data.json\"}\n");
  EXPECT_EQ(report["resources"]["hello%20world.txt"]["text"], "a name with a space\n");
  EXPECT_EQ(report["resources"]["img/logo.png"]["size"], fs::file_size(app_ / "img/logo.png"));
  EXPECT_EQ(report["styled"], "rgb(1, 2, 3)");
  EXPECT_EQ(report["imageWidth"], 4);

  for (const auto& [path, info] : report["refused"].items()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(info["status"], 404);
    const std::string body = info.value("text", "");
    EXPECT_TRUE(body.starts_with("404 Not Found: ")) << body;
    EXPECT_EQ(body.find(SECRET), std::string::npos);
  }
  EXPECT_EQ(report["refused"].size(), 2u);

  // The page API works: its storage, and a native call answered in the page.
  EXPECT_EQ(report["runs"], 1);
  EXPECT_EQ(report["udpSent"], true);
  EXPECT_EQ(udp_.take(), "folder app");

  // One diagnostic line per request, with the undecoded path and the joined one.
  EXPECT_EQ(count_of(err, "\xF0\x9F\x90\x9B Custom protocol: hello%20world.txt \xE2\x86\x92 \"" +
                              (app_ / "hello world.txt").string() + "\"\n"),
            1u)
      << err;

  // Same profile folder, the folder root as start page: the stored value is
  // still there, and a 20 MB file comes through whole.
  const std::string big = big_file_bytes();
  std::ofstream(app_ / "big.bin", std::ios::binary) << big;
  write_config({{"udpPort", udp_.port()}, {"big", "big.bin"}});
  RunOptions second;
  second.data_home = data_home_.path().string();
  const json again = run_app("pavix://localhost/", second);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again["href"], "pavix://localhost/");
  EXPECT_EQ(again["runs"], 2);
  EXPECT_EQ(again["big"]["size"], kBigSize);
  EXPECT_EQ(again["big"]["hash"], hash_bytes(big));

  const auto started = std::chrono::steady_clock::now();
  command_output("cat '" + (app_ / "big.bin").string() + "' > /dev/null");
  const double cat_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ timing ] 20 MB through the scheme: " << again["big"]["ms"] << " ms; cat: " << cat_ms
            << " ms\n";
  RecordProperty("big_file_ms", std::to_string(again["big"]["ms"].get<double>()));
  RecordProperty("cat_ms", std::to_string(cat_ms));
}

// Too large to read is not found, and the run goes on.
TEST_F(FolderMode, FileLargerThanMemoryIsNotFound) {
  const std::string huge = sparse_file_beyond_memory(app_ / "huge.bin");
  if (huge.empty()) GTEST_SKIP() << "memory overcommit is on: a file beyond memory would fill it";
  write_config({{"udpPort", udp_.port()}, {"huge", huge}});
  const json report = run_app("index.html", {});
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report["huge"]["status"], 404);
  EXPECT_EQ(report["huge"]["type"], "text/plain; charset=utf-8");
}

// A history-routed app started on a deep link, then reloaded on a route it
// pushed itself: both times the folder's `fallback` page boots the app, at
// the route asked for. A missing file with an extension is still a 404.
TEST(FolderRoutes, DeepLinkAndReloadReachTheFallbackPage) {
  TempDir app;
  app.write("shell.html", R"(<!doctype html><meta charset="utf-8"><title>Router</title><script>
(async function () {
  const seen = JSON.parse(sessionStorage.getItem('seen') || '[]');
  seen.push(location.pathname + location.search);
  sessionStorage.setItem('seen', JSON.stringify(seen));
  if (seen.length === 1) {
    history.pushState({}, '', '/users/42');
    location.reload();
    return;
  }
  const missing = await fetch('/missing.js');
  const report = { seen, status: missing.status, type: missing.headers.get('Content-Type') };
  ipc.postMessage(JSON.stringify({ button: 'done', value: JSON.stringify(report) }));
})();
</script>)");
  const json result = only_result(run_to_end(line({{"url", "settings?tab=2"},
                                                   {"contentDir", app.path().string()},
                                                   {"fallback", "shell.html"},
                                                   {"timeout", 60}})));
  ASSERT_EQ(result.value("button", ""), "done") << result;
  EXPECT_EQ(json::parse(result.value("value", "{}")),
            json({{"seen", {"/settings?tab=2", "/users/42"}},
                  {"status", 404},
                  {"type", "text/plain; charset=utf-8"}}));
}

// What a folder app may count on from the web platform, and the one thing
// it may not: a service worker.
TEST(FolderPlatform, WorkersModulesStorageAndCryptoWorkButNoServiceWorker) {
  TempDir app;
  app.write("lib/shout.mjs", "export const shout = (s) => s.toUpperCase();\n");
  app.write("worker.mjs", "import { shout } from './lib/shout.mjs';\n"
                          "onmessage = (e) => postMessage(shout(e.data));\n");
  app.write("sw.js", "self.addEventListener('fetch', () => {});\n");
  app.write("index.html", R"(<!doctype html><meta charset="utf-8">
<script type="importmap">{"imports": {"shout": "/lib/shout.mjs"}}</script>
<script type="module">
import { shout } from 'shout';
const out = { importMap: shout('map') };
const worker = new Worker('worker.mjs', { type: 'module' });
out.worker = await new Promise((resolve) => { worker.onmessage = (e) => resolve(e.data); worker.postMessage('hi'); });
out.indexedDB = await new Promise((resolve) => {
  const open = indexedDB.open('probe', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('s');
  open.onerror = () => resolve('open failed');
  open.onsuccess = () => {
    const tx = open.result.transaction('s', 'readwrite');
    tx.objectStore('s').put('kept', 'k');
    tx.oncomplete = () => {
      const get = open.result.transaction('s').objectStore('s').get('k');
      get.onsuccess = () => resolve(get.result);
    };
  };
});
const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
out.sha256 = [...new Uint8Array(digest)].slice(0, 4).map((b) => b.toString(16).padStart(2, '0')).join('');
try {
  await navigator.serviceWorker.register('sw.js');
  out.serviceWorker = 'registered';
} catch (e) {
  out.serviceWorker = 'refused';
}
ipc.postMessage(JSON.stringify({ button: 'done', value: JSON.stringify(out) }));
</script>)");
  const json result = only_result(run_to_end(line(
      {{"url", "index.html"}, {"contentDir", app.path().string()}, {"timeout", 60}})));
  ASSERT_EQ(result.value("button", ""), "done") << result;
  EXPECT_EQ(json::parse(result.value("value", "{}")), json({{"importMap", "MAP"},
                                                             {"worker", "HI"},
                                                             {"indexedDB", "kept"},
                                                             {"sha256", "ba7816bf"},
                                                             {"serviceWorker", "refused"}}));
}

// Without `url` the folder is not served: the message page shows, and the
// scheme answers nothing.
TEST_F(FolderMode, ContentDirWithoutUrlShowsTheMessagePage) {
  const json input = {
      {"contentDir", app_.string()},
      {"html", "<script>fetch('pavix://localhost/index.html').then("
               "()=>sendResult('served'),()=>sendResult('not served'))</script>"},
      {"buttons", {"served", "not served"}},
      {"timeout", 60}};
  RunOptions options;
  options.env["PAVIX_DEBUG"] = "1";
  const Finished run = run_to_end(input.dump() + "\n", options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out, nullptr, false)["button"], "not served") << run.out << run.err;
  EXPECT_EQ(run.err.find("Custom protocol"), std::string::npos) << run.err;
}


// ------------------------------------------------------------ a web app as people write them

// (i32, i32) -> i32 "add", written out byte by byte.
const std::string WASM_ADD = std::string(
    "\x00\x61\x73\x6d\x01\x00\x00\x00"               // magic, version
    "\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f"           // type: (i32, i32) -> i32
    "\x03\x02\x01\x00"                               // function 0 has that type
    "\x07\x07\x01\x03\x61\x64\x64\x00\x00"           // export "add"
    "\x0a\x09\x01\x07\x00\x20\x00\x20\x01\x6a\x0b",  // local.get 0, local.get 1, i32.add
    41);

// Two seconds of 8 kHz, 8-bit mono sound: a media file the page can seek in.
std::string wav_clip() {
  const std::uint32_t rate = 8000, samples = 2 * rate;
  std::string bytes = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  };
  u32(36 + samples);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate);
  u16(1);
  u16(8);
  bytes += "data";
  u32(samples);
  for (std::uint32_t i = 0; i < samples; ++i) bytes += static_cast<char>(128 + (i % 40 < 20 ? 60 : -60));
  return bytes;
}

const char* const WEB_APP_INDEX = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>web app</title>
<script src="classic.js?v=3"></script>
<script type="module" src="main.mjs?v=3#start"></script>
</head><body>
<a id="away" href="AWAY">away</a>
<a id="blank" href="BLANK" target="_blank">blank</a>
<button id="popup">popup</button>
<video id="video" src="clip.wav?v=1" preload="auto"></video>
<iframe id="frame" src="FRAME"></iframe>
</body></html>)html";

const char* const WEB_APP_MAIN = R"js(import { double } from './lib.mjs?x=1';

async function info(path, init) {
  const r = await fetch(path, init);
  return { status: r.status, type: r.headers.get('content-type'), range: r.headers.get('content-range'),
           text: r.status < 300 ? await r.text() : '' };
}

function seekVideo() {
  const video = document.getElementById('video');
  return new Promise((resolve) => {
    video.addEventListener('error', () => resolve({ error: video.error && video.error.code }));
    const seek = () => {
      video.addEventListener('seeked', () => resolve({ duration: video.duration, time: video.currentTime }),
                             { once: true });
      video.currentTime = video.duration / 2;
    };
    if (video.readyState >= 1) seek(); else video.addEventListener('loadedmetadata', seek, { once: true });
  });
}

// The next track in the same player: a new file of the folder. The copy of
// the track before is let go.
function loadNext() {
  const video = document.getElementById('video');
  const before = video.currentSrc;
  const readable = (url) => fetch(url).then(() => 'readable', () => 'released');
  return new Promise((resolve) => {
    video.addEventListener('error', () => resolve({ error: video.error && video.error.code }),
                           { once: true });
    video.addEventListener('loadedmetadata', async () => resolve({
      duration: video.duration, before: before.slice(0, 5), beforeNow: await readable(before),
      now: await readable(video.currentSrc) }), { once: true });
    video.src = 'clip.wav?v=2';
  });
}

// What a frame of another origin could read of the app's files.
const frameSays = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data)));

const report = { classic: window.classicSearch, double: double(21), search: location.search };
const wasm = await WebAssembly.instantiateStreaming(fetch('add.wasm?v=2'));
report.wasm = wasm.instance.exports.add(2, 3);
report.files = {};
for (const path of ['notes.txt?v=1', 'what%3F.txt', 'table.csv', 'inside.txt', 'outside.txt',
                    'up/secret.txt']) {
  report.files[path] = await info(path);
}
report.range = await info('clip.wav', { headers: { Range: 'bytes=40-43' } });
console.log('seeking');
report.video = await seekVideo();
report.nextTrack = await loadNext();
console.log('waiting for the frame');
report.frame = await frameSays;
console.log('REPORT ' + JSON.stringify(report));

// A user's keys: a digit follows a link or presses the button, 4 moves the
// keyboard into the frame.
const targets = { '1': 'away', '2': 'blank', '3': 'popup' };
document.getElementById('popup').onclick = () => window.open('POPUP');
addEventListener('keydown', (e) => {
  if (targets[e.key]) document.getElementById(targets[e.key]).click();
  if (e.key === '4') document.getElementById('frame').focus();
});
console.log('READY');
)js";

// A frame of another origin that tries to read the app's files.
const char* const PRYING_FRAME = R"html(<!doctype html><meta charset="utf-8"><script>
fetch('pavix://localhost/notes.txt').then((r) => r.text()).then(
  (text) => parent.postMessage('read: ' + text, '*'), () => parent.postMessage('refused', '*'));
</script>)html";

TEST_F(FolderMode, WebAppAsPeopleWriteIt) {
  PageServer elsewhere;
  elsewhere.page("/frame.html", PRYING_FRAME);
  const std::string away = elsewhere.url("/away.html");
  const std::string blank = elsewhere.url("/blank.html");
  const std::string popup = elsewhere.url("/popup.html");

  TempDir site;
  const fs::path app = site.path() / "app";
  site.write("app/index.html",
             fill(WEB_APP_INDEX,
                  {{"AWAY", away}, {"BLANK", blank}, {"FRAME", elsewhere.url("/frame.html")}}));
  site.write("app/main.mjs", fill(WEB_APP_MAIN, {{"POPUP", popup}}));
  site.write("app/classic.js", "window.classicSearch = document.currentScript.src.split('?')[1];\n");
  site.write("app/lib.mjs", "export const double = (n) => n * 2;\n");
  site.write("app/add.wasm", WASM_ADD);
  site.write("app/clip.wav", wav_clip());
  site.write("app/notes.txt", "Grüße\n");
  site.write("app/what?.txt", "a question\n");
  site.write("app/table.csv", "a,b\n1,2\n");
  site.write("secret.txt", SECRET);
  fs::create_symlink("notes.txt", app / "inside.txt");
  fs::create_symlink("../secret.txt", app / "outside.txt");
  fs::create_directory_symlink(site.path(), app / "up");

  BrowserStandIn browser;
  RunOptions options;
  browser.apply(options);
  options.env["PAVIX_DEBUG"] = "1";
  Pavix p(line({{"url", "/index.html?lang=en"}, {"contentDir", app.string()}, {"timeout", 120}}),
          options);
  ASSERT_TRUE(p.wait_stderr("Console log: READY", 60s)) << p.err();

  // The page's console reaches standard error as diagnostics.
  const std::string err = p.err();
  const std::string marker = "\xF0\x9F\x90\x9B Console log: REPORT ";
  const auto at = err.find(marker);
  ASSERT_NE(at, std::string::npos) << err;
  const json report = json::parse(err.substr(at + marker.size(), err.find('\n', at) - at - marker.size()));
  EXPECT_EQ(report["classic"], "v=3");
  EXPECT_EQ(report["double"], 42);
  EXPECT_EQ(report["search"], "?lang=en");
  EXPECT_EQ(report["wasm"], 5);
  const std::string text = "text/plain; charset=utf-8";
  const json files = report["files"];
  EXPECT_EQ(files["notes.txt?v=1"], json({{"status", 200}, {"type", text}, {"range", nullptr}, {"text", "Grüße\n"}}));
  EXPECT_EQ(files["what%3F.txt"]["text"], "a question\n");
  EXPECT_EQ(files["table.csv"]["type"], "text/csv; charset=utf-8");
  EXPECT_EQ(files["inside.txt"]["text"], "Grüße\n");
  for (const char* outside : {"outside.txt", "up/secret.txt"}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(files[outside]["status"], 404);
    EXPECT_EQ(files[outside]["text"], "");
  }
  EXPECT_EQ(report["range"]["status"], 206);
  EXPECT_EQ(report["range"]["range"], "bytes 40-43/16044");
  EXPECT_EQ(report["range"]["type"], "audio/wav");
  EXPECT_EQ(report["video"]["duration"], 2);
  EXPECT_EQ(report["video"]["time"], 1);
  EXPECT_EQ(report["nextTrack"], json({{"duration", 2},
                                       {"before", "blob:"},
                                       {"beforeNow", "released"},
                                       {"now", "readable"}}));
  EXPECT_EQ(report["frame"], "refused");

  // Links and new windows leaving the app open in the browser; the app stays
  // and still takes the user's keys.
  const std::string window = p.window_id();
  ASSERT_FALSE(window.empty());
  for (const auto& [digit, url] : {std::pair{"1", away}, {"2", blank}, {"3", popup}}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(press_until(window, digit, [&] { return browser.received(url, 0s); }))
        << p.err();
  }
  // Escape in a frame of another origin, which has no page script, still
  // reaches the tool.
  EXPECT_TRUE(press_until(window, "4 Escape", [&] { return !p.out().empty(); }));
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Cancel"}, {"dismissed", true}}));
  EXPECT_NE(p.err().find("KeyboardInput event - physical_key: Escape"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("\"_action\":\"escape\""), std::string::npos) << p.err();
  EXPECT_EQ(browser.opened(), (std::vector<std::string>{away, blank, popup}));
}

// ------------------------------------------------------------ a third-party app

// A one-page PDF titled `title`, with its cross-reference table.
std::string tiny_pdf(const std::string& title) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length 41 >>\nstream\nBT /F1 24 Tf 20 40 Td (Hello) Tj ET\n\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Title (" + title + ") >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /Info 6 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// PDF.js's own viewer, from its Debian package, shows a PDF from the folder:
// its scripts, worker, styles, images and locale files all come through the
// scheme, and it names the window after the document ("title - file name")
// once it has read it.
TEST(ThirdPartyApp, PdfViewerShowsADocument) {
  const fs::path viewer = "/usr/share/javascript/pdf";
  ASSERT_TRUE(fs::exists(viewer / "web/viewer.html")) << "libjs-pdf is not installed";
  TempDir app;
  // The package links parts of the viewer to a folder beside it, which the
  // scheme rightly refuses to follow; a copy holds them inside. (One link of
  // the package leads nowhere; cp says so and copies the rest.)
  command_output("cp -rL " + viewer.string() + "/build " + viewer.string() + "/web '" +
                 app.path().string() + "'");
  app.write("web/paper.pdf", tiny_pdf("Pavix paper"));
  Pavix p(line({{"url", "web/viewer.html?file=paper.pdf#page=1"},
                {"contentDir", app.path().string()},
                {"timeout", 120}}));
  const XWindow window{p.window_id()};
  ASSERT_FALSE(window.id.empty()) << p.err();
  EXPECT_TRUE(eventually([&] { return window.name() == "Pavix paper - paper.pdf"; }, 60s))
      << window.name() << "\n" << p.err();
  EXPECT_TRUE(press_until(window.id, "Escape", [&] { return !p.out().empty(); }));
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(json::parse(p.out()), json({{"button", "Cancel"}, {"dismissed", true}}));
}

}  // namespace
}  // namespace pavix::e2e
