// The native bridge under load, measured inside real pages:
//   calls     2,000 sequential udp.send calls, against the bare host answering
//             each posted message with one evaluated script (the round-trip
//             floor of the platform);
//   stream    a loopback TCP peer sending 100 MB of ASCII into tcp.onData;
//   in-flight 200 udp.sendReceive calls at once, every answer checked;
//   fetch     100 sequential http.fetch calls of a 1 MiB text body, and as
//             many of a 1 MiB binary body (every byte value, read with
//             arrayBuffer), each against the bare host answering each posted
//             message with one evaluated script carrying the same answer
//             (the delivery floor), parsed in the page as pavix's page API
//             parses it; curl fetching the same URL is shown beside them.
// Rounds alternate between the contenders; figures are medians of rounds.
//
//   bridge_bench [--runs ROUNDS] [--pavix PATH] [--bare PATH]
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "../tests/e2e/bridge_support.hpp"
#include "base/unicode_text.hpp"
#include "bridge/base64.hpp"
#include "base/text_escape.hpp"
#include "bridge/reply_scripts.hpp"
#include "bench_support.hpp"

namespace pavix::bench {
namespace {

using nlohmann::json;
using namespace pavix::bridge_e2e;

constexpr int kDefaultRounds = 3;
constexpr std::chrono::milliseconds kLimit{300000};  // one run of a host
constexpr int kCalls = 2000;
constexpr int kWarmCalls = 100;
constexpr long long kStreamBytes = 100'000'000;
constexpr int kInFlight = 200;
constexpr int kFetches = 100;
constexpr size_t kFetchBody = 1 << 20;

// Pages pavix runs; SINK, ECHO, TCP and BIG are filled in per run.
const char* const kCallsPage = R"(<script>
addEventListener('load', async function () {
  try {
    for (var i = 0; i < WARM; i++) await nuvapi.udp.send('127.0.0.1', SINK, 'x');
    var t0 = performance.now();
    for (var i = 0; i < CALLS; i++) await nuvapi.udp.send('127.0.0.1', SINK, 'x');
    report({ ms: performance.now() - t0 });
  } catch (e) { fail(e); }
});
</script>)";

// The floor: one posted message of the same shape and one evaluated script
// per round trip, nothing else.
const char* const kFloorPage = R"(<script>
var n = 0, t0;
function send() {
  window.webkit.messageHandlers.bench.postMessage(JSON.stringify(
      { _action: 'udp-send', _cbid: String(n + 1), host: '127.0.0.1', port: 9, data: 'eA==' }));
}
window.__benchReply = function () {
  n += 1;
  if (n === WARM) t0 = performance.now();
  if (n === WARM + CALLS) {
    window.webkit.messageHandlers.bench.postMessage('done ' + (performance.now() - t0));
  } else {
    send();
  }
};
addEventListener('load', send);
</script>)";

// The delivery floor of a large answer: the answer in one evaluated script,
// turned into a Response and read the way the page API does it. PARSE is
// one of the two forms below.
const char* const kFetchFloorPage = R"(<script>
var n = 0, t0, decoder = new TextDecoder();
function send() {
  window.webkit.messageHandlers.bench.postMessage(JSON.stringify(
      { _action: 'http-fetch', _cbid: String(n + 1), url: 'BIG' }));
}
function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  var binary = atob(text), bytes = new Uint8Array(binary.length);
  for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
window.__benchReply = function (_, answer) {
  var reply = PARSE;
  var headers = new Headers();
  Object.keys(reply.headers).forEach(function (name) {
    headers.append(name, reply.headers[name]);
  });
  var body = reply.bodyBase64 !== undefined ? fromBase64(reply.bodyBase64) : reply.body;
  new Response(body, { status: reply.status, statusText: reply.statusText, headers: headers })
      .READ().then(function (body) {
    var size = body.length === undefined ? body.byteLength : body.length;
    if (size !== SIZE) throw new Error('short body ' + size);
    n += 1;
    if (n === WARM) t0 = performance.now();
    if (n === WARM + COUNT) {
      window.webkit.messageHandlers.bench.postMessage('done ' + (performance.now() - t0));
    } else {
      send();
    }
  });
};
addEventListener('load', send);
</script>)";

const char* const kStreamPage = R"(<script>
addEventListener('load', async function () {
  try {
    var id = await nuvapi.tcp.connect('127.0.0.1', TCP);
    var bytes = 0, notes = 0;
    var closed = new Promise(function (r) {
      nuvapi.tcp.onData(id, function (d) { bytes += d.length; notes += 1; });
      nuvapi.tcp.onClose(id, r);
    });
    var t0 = performance.now();
    await nuvapi.tcp.write(id, 'go\n');
    await closed;
    report({ ms: performance.now() - t0, bytes: bytes, notes: notes });
  } catch (e) { fail(e); }
});
</script>)";

const char* const kInFlightPage = R"(<script>
addEventListener('load', async function () {
  try {
    var calls = [];
    var t0 = performance.now();
    for (var i = 0; i < COUNT; i++) {
      calls.push(nuvapi.udp.sendReceive('127.0.0.1', ECHO, 'call ' + i, 20000).then(
          function (bytes) { return new TextDecoder().decode(bytes); },
          function (e) { return 'error: ' + e.message; }));
    }
    var replies = await Promise.all(calls);
    var ms = performance.now() - t0;
    var matched = replies.filter(function (r, i) { return r === 'call ' + i; }).length;
    report({ ms: ms, answered: replies.length, matched: matched,
             sample: replies.find(function (r, i) { return r !== 'call ' + i; }) || null });
  } catch (e) { fail(e); }
});
</script>)";

const char* const kFetchPage = R"(<script>
addEventListener('load', async function () {
  try {
    var size = 0;
    for (var i = 0; i < 2; i++) await (await nuvapi.http.fetch('BIG')).READ();
    var t0 = performance.now();
    for (var i = 0; i < COUNT; i++) {
      var body = await (await nuvapi.http.fetch('BIG')).READ();
      size = body.length === undefined ? body.byteLength : body.length;
    }
    report({ ms: performance.now() - t0, size: size });
  } catch (e) { fail(e); }
});
</script>)";

class Bench {
 public:
  explicit Bench(const BenchArgs& args) : args_(args) {
    env_ = {{"XDG_DATA_HOME", (scratch_.path() / "data").string()},
            {"XDG_CACHE_HOME", (scratch_.path() / "cache").string()}};
  }

  // Runs pavix on a page of the site; the form of its answer.
  json pavix_form(const std::string& url) {
    return bench::pavix_form({{args_.pavix.string()}, "", env_, kLimit, false}, url);
  }

  // Runs the bare host in echo mode, answering with `reply_file`'s text when
  // one is given; the milliseconds its page reports.
  double floor_ms(const std::string& url, const std::string& reply_file = {}) {
    std::vector<std::string> argv{args_.bare.string(), url, "echo"};
    if (!reply_file.empty()) argv.push_back(reply_file);
    RunOutcome run = run_host({argv, "", env_, kLimit, false});
    if (run.first_line.rfind("done ", 0) != 0) {
      throw std::runtime_error("bare host did not report: " + run.output);
    }
    return std::stod(run.first_line.substr(5));
  }

  int rounds() const { return args_.runs > 0 ? args_.runs : kDefaultRounds; }
  const ScratchDir& scratch() const { return scratch_; }

 private:
  BenchArgs args_;
  ScratchDir scratch_;
  std::map<std::string, std::string> env_;
};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void calls_bench(Bench& bench) {
  UdpPeer sink;
  const std::map<std::string, std::string> values{{"SINK", std::to_string(sink.port())},
                                                  {"CALLS", std::to_string(kCalls)},
                                                  {"WARM", std::to_string(kWarmCalls)}};
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/calls") {
      return {200, "text/html", kReportHelpers + fill_page(kCallsPage, values)};
    }
    if (request.path == "/floor") return {200, "text/html", fill_page(kFloorPage, values)};
    return {404, "text/plain", ""};
  });
  std::vector<double> pavix_rate, floor_rate, ratios;
  for (int i = 0; i < bench.rounds(); ++i) {
    const double floor = kCalls / (bench.floor_ms(site.url("/floor")) / 1000);
    const double pavix = kCalls / (bench.pavix_form(site.url("/calls"))["ms"].get<double>() / 1000);
    floor_rate.push_back(floor);
    pavix_rate.push_back(pavix);
    ratios.push_back(pavix / floor);
  }
  const size_t expected = static_cast<size_t>(bench.rounds()) * (kCalls + kWarmCalls);
  const size_t arrived = sink.received(expected, 10s).size();
  const double ratio = median(ratios);
  std::printf("calls: %d sequential udp.send from the page\n", kCalls);
  std::printf("  floor (bare host, one evaluated script per message) %8.0f calls/s\n",
              median(floor_rate));
  std::printf("  pavix                                              %8.0f calls/s\n",
              median(pavix_rate));
  std::printf("  datagrams at the sink: %zu of %zu\n", arrived, expected);
  std::printf("  calls: ratio pavix/floor %.2f  [target >= 0.70: %s]\n", ratio,
              verdict(ratio >= 0.70));
}

// Sends kStreamBytes of ASCII to each connection that says "go".
class StreamPeer {
 public:
  StreamPeer() : listener_(0) {
    thread_ = std::thread([this] {
      while (bridge_e2e::detail::wait_readable(listener_.fd, stop_.read_end())) {
        int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char go[3];
        if (::recv(fd, go, sizeof go, MSG_WAITALL) == 3) {
          std::string chunk(65536, 'x');
          for (long long left = kStreamBytes; left > 0; left -= chunk.size()) {
            if (!bridge_e2e::detail::send_all(
                    fd, chunk.data(),
                    static_cast<size_t>(std::min<long long>(left, chunk.size())))) {
              break;
            }
          }
        }
        ::close(fd);
      }
    });
  }
  ~StreamPeer() {
    stop_.raise();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  struct Listener {
    explicit Listener(int) { fd = bridge_e2e::detail::loopback_socket(SOCK_STREAM, port); }
    ~Listener() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
  } listener_;
  bridge_e2e::detail::StopPipe stop_;
  std::thread thread_;
};

void stream_bench(Bench& bench) {
  StreamPeer peer;
  LoopbackHttp site([&](const HttpRequest&) -> HttpReply {
    return {200, "text/html",
            kReportHelpers + fill_page(kStreamPage, {{"TCP", std::to_string(peer.port())}})};
  });
  std::vector<double> rates;
  double notes = 0;
  for (int i = 0; i < bench.rounds(); ++i) {
    json form = bench.pavix_form(site.url("/"));
    if (form["bytes"].get<long long>() != kStreamBytes) {
      throw std::runtime_error("stream: " + form.dump());
    }
    rates.push_back(kStreamBytes / 1e6 / (form["ms"].get<double>() / 1000));
    notes = form["notes"].get<double>();
  }
  const double rate = median(rates);
  std::printf("stream: %lld MB of ASCII from a loopback peer into tcp.onData\n",
              kStreamBytes / 1'000'000);
  std::printf("  stream: %.1f MB/s in %.0f callbacks  [target >= 100 MB/s: %s]\n", rate, notes,
              verdict(rate >= 100));
}

void in_flight_bench(Bench& bench) {
  UdpPeer echo(UdpPeer::Mode::echo);
  LoopbackHttp site([&](const HttpRequest&) -> HttpReply {
    return {200, "text/html",
            kReportHelpers + fill_page(kInFlightPage, {{"ECHO", std::to_string(echo.port())},
                                            {"COUNT", std::to_string(kInFlight)}})};
  });
  std::printf("in flight: %d udp.sendReceive calls at once\n", kInFlight);
  int whole_rounds = 0;
  for (int i = 0; i < bench.rounds(); ++i) {
    json form = bench.pavix_form(site.url("/"));
    const int matched = form["matched"].get<int>();
    std::printf("  round %d: %d answered, %d with their own reply in %.0f ms  [%s]%s\n", i + 1,
                form["answered"].get<int>(), matched, form["ms"].get<double>(),
                matched == kInFlight ? "none lost" : "LOST OR WRONG",
                form["sample"].is_null() ? "" : (" e.g. " + form["sample"].dump()).c_str());
    if (matched == kInFlight) ++whole_rounds;
  }
  std::printf("  in flight: %d of %d rounds answered all %d  [target none lost: %s]\n",
              whole_rounds, bench.rounds(), kInFlight, verdict(whole_rounds == bench.rounds()));
}

// Wall time of one curl process fetching `url` `count` times.
double curl_ms(const std::string& url, int count) {
  std::vector<std::string> args = {"curl", "-s", "-S", "-f", "-H", "Connection: close"};
  for (int i = 0; i < count; ++i) args.insert(args.end(), {"-o", "/dev/null", url});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return ms;
}

// The event pavix answers a fetch of `body` from `url` with, so the floors
// move and parse the same text.
HttpFetchDone fetch_done(const std::string& body, const char* type, const std::string& url) {
  HttpFetchDone done;
  done.callback_id = "1";
  done.status = 200;
  done.status_text = "OK";
  done.headers = {{"content-length", std::to_string(body.size())}, {"content-type", type}};
  done.url = url;
  if (is_valid_utf8(body)) {
    done.body = body;
  } else {
    done.body = decode_utf8_lossy(body.data(), body.size());
    done.body_bytes = body;
  }
  return done;
}

// The two floors: the Base64 of the response's JSON, as a reply script
// carries it (the target's floor); and the very answer pavix now sends, as
// script text, which is all WebKit itself needs to move.
struct FetchFloor {
  const char* name;
  const char* parse;
  std::string (*text)(const HttpFetchDone& done);
};
const FetchFloor kFetchFloors[] = {
    {"Base64 of the response in one evaluated script",
     "JSON.parse(decoder.decode(fromBase64(answer)))",
     [](const HttpFetchDone& done) { return base64_encode(http_response_json(done)); }},
    {"pavix's very answer as text in one evaluated script", "JSON.parse(answer)[2]",
     // The bare host puts the text between single quotes.
     [](const HttpFetchDone& done) { return escape_data(call_answer(done)->text); }},
};

// One fetch figure: `body` served as `type`, read in the page with `read`.
void fetch_figure(Bench& bench, const char* what, const std::string& body, const char* type,
                  const char* read) {
  std::string big;  // the body's URL, known once the server has its port
  std::map<std::string, std::string> floor_values{{"COUNT", std::to_string(kFetches)},
                                                  {"WARM", "2"},
                                                  {"READ", read},
                                                  {"SIZE", std::to_string(body.size())}};
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/big") return {200, type, body};
    if (request.path == "/floor") {
      floor_values["PARSE"] = kFetchFloors[std::stoul(request.query)].parse;
      return {200, "text/html", fill_page(kFetchFloorPage, floor_values)};
    }
    return {200, "text/html",
            kReportHelpers + fill_page(kFetchPage, {{"COUNT", std::to_string(kFetches)},
                                         {"BIG", big},
                                         {"READ", read}})};
  });
  big = site.url("/big");
  const HttpFetchDone done = fetch_done(body, type, big);
  std::vector<std::string> reply_files;
  for (std::size_t k = 0; k < std::size(kFetchFloors); ++k) {
    const auto name = std::string("fetch-") + what + "-" + std::to_string(k) + ".txt";
    reply_files.push_back(bench.scratch().write(name, kFetchFloors[k].text(done)).string());
  }
  curl_ms(big, 2);  // warm-up
  std::vector<double> pavix_each, floor_each, curl_each, ratios;
  std::vector<double> same_each, same_ratios;
  for (int i = 0; i < bench.rounds(); ++i) {
    const double f = bench.floor_ms(site.url("/floor?0"), reply_files[0]) / kFetches;
    const double same = bench.floor_ms(site.url("/floor?1"), reply_files[1]) / kFetches;
    json form = bench.pavix_form(site.url("/"));
    if (form["size"].get<size_t>() != body.size()) {
      throw std::runtime_error(std::string("fetch ") + what + ": " + form.dump());
    }
    const double p = form["ms"].get<double>() / kFetches;
    curl_each.push_back(curl_ms(big, kFetches) / kFetches);
    floor_each.push_back(f);
    same_each.push_back(same);
    pavix_each.push_back(p);
    ratios.push_back(p / f);
    same_ratios.push_back(p / same);
  }
  const double ratio = median(ratios);
  std::printf("fetch: %d sequential http.fetch of a 1 MiB %s body, call to %s in hand\n",
              kFetches, what, read);
  auto row = [](const std::string& label, double ms) {
    std::printf("  %-72s %6.2f ms per request\n", label.c_str(), ms);
  };
  row(std::string("floor (bare host, ") + kFetchFloors[0].name + ")", median(floor_each));
  row(std::string("floor (bare host, ") + kFetchFloors[1].name + ")", median(same_each));
  row("pavix", median(pavix_each));
  row("curl (one process, Connection: close, for scale)", median(curl_each));
  std::printf("  fetch %s: ratio pavix/floor of the very answer %.2f\n", what, median(same_ratios));
  std::printf("  fetch %s: ratio pavix/floor %.2f  [target <= 1.2: %s]\n", what, ratio,
              verdict(ratio <= 1.2));
}

void fetch_bench(Bench& bench) {
  fetch_figure(bench, "text", std::string(kFetchBody, 'y'), "text/plain", "text");
  std::string binary(kFetchBody, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 256);
  fetch_figure(bench, "binary", binary, "application/octet-stream", "arrayBuffer");
}

}  // namespace

int run(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv);
  become_subreaper();
  Bench bench(args);
  // Creates pavix's profile folder, as a user's earlier runs would have.
  {
    LoopbackHttp site([](const HttpRequest&) -> HttpReply {
      return {200, "text/html", std::string(kReportHelpers) + "<script>report({})</script>"};
    });
    bench.pavix_form(site.url("/"));
  }
  std::printf("bridge (%d rounds each, medians)\n", bench.rounds());
  const std::pair<const char*, void (*)(Bench&)> parts[] = {{"calls", calls_bench},
                                                            {"stream", stream_bench},
                                                            {"in-flight", in_flight_bench},
                                                            {"fetch", fetch_bench}};
  for (const auto& [name, part] : parts) {
    if (args.only.empty() || args.only == name) part(bench);
  }
  return 0;
}

}  // namespace pavix::bench

int main(int argc, char** argv) {
  return pavix::bench::bench_main("bridge_bench", pavix::bench::run, argc, argv);
}
