// Service mode: how fast a calling process and a page talk through pavix.
//
//   round trips   the page asks, this program (the caller) reads the request
//                 from pavix's standard output and answers on its standard
//                 input, the page gets the reply and asks again
//   pushed lines  this program writes event lines as fast as the pipe takes
//                 them; the page counts them
//
// The round trips are measured with this program as the caller and with a
// Python caller (python3, reading and writing the pipes as a script would),
// each against the platform's round-trip floor: the bare GTK + WebKit host
// answering each page message with a script, with no pipe and no caller in
// between, measured on a warm page; each round measures all three, one
// after the other. Pushed lines are
// measured against fixed targets. The figures are medians of rounds.
//
//   service_bench [--runs N] [--pavix PATH] [--bare PATH]
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace pavix::bench {
namespace {

constexpr int kDefaultRuns = 5;
constexpr int kCalls = 2000;
constexpr int kSmallLines = 20000;
constexpr int kLargeLines = 2000;
constexpr std::size_t kLargePayload = 16 * 1024;
constexpr std::chrono::seconds kStepLimit{120};

// Asks one request at a time when told to; counts pushed events; answers
// each step with an action so the caller knows where the page is.
const char* const kServicePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>service bench</title></head><body><script>
var asked = 0, calls = 0, pushed = 0, expected = 0;
function ask() { ipc.postMessage('{"_action":"svc.ping","_cbid":"' + (++asked) + '"}'); }
window._brondapiResolve = function () {
  if (asked < calls) ask(); else ipc.postMessage('{"_action":"calls.done"}');
};
window._brondapiReject = function () {};
window._brondapiEvent = function (msg) {
  if (msg._event === 'push') {
    if (++pushed === expected) ipc.postMessage('{"_action":"push.done"}');
  } else if (msg._event === 'calls') {
    asked = 0; calls = msg.count; ask();
  } else if (msg._event === 'expect') {
    pushed = 0; expected = msg.count; ipc.postMessage('{"_action":"expect.ok"}');
  } else if (msg._event === 'finish') {
    ipc.postMessage('{"button":"done"}');
  }
};
ipc.postMessage('{"_action":"ready"}');
</script></body></html>)html";

constexpr int kWarmCalls = 100;

// The floor: the same round trips through the bare host's message handler,
// a message of the same shape each, timed after kWarmCalls unmeasured ones.
std::string bare_page(int calls) {
  return R"html(<!doctype html><html><body><script>
var n = 0, warm = )html" +
         std::to_string(kWarmCalls) + ", total = " + std::to_string(kWarmCalls + calls) +
         R"html(, start;
function post(text) { window.webkit.messageHandlers.bench.postMessage(text); }
function ask() { post('{"_action":"svc.ping","_cbid":"' + (n + 1) + '"}'); }
window.__benchReply = function () {
  if (++n === warm) start = performance.now();
  if (n < total) ask(); else post('done ' + (performance.now() - start));
};
ask();
</script></body></html>)html";
}

// A caller in Python, as a script would serve the page: it starts pavix,
// reads each request with readline, parses it, answers with json.dumps and
// a flush. Prints "rate R" for the measured calls.
const char* const kPythonCaller = R"py(import json, subprocess, sys, time
pavix, options, calls, warm = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
p = subprocess.Popen([pavix], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL)
def send(text):
    p.stdin.write(text.encode() + b"\n")
    p.stdin.flush()
def until(word):
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit("pavix ended its output early")
        if word in line:
            return
def serve(count):
    send(json.dumps({"_event": "calls", "count": count}))
    start = time.perf_counter()
    while True:
        line = p.stdout.readline()
        if not line:
            sys.exit("pavix ended its output early")
        request = json.loads(line)
        action = request.get("_action")
        if action == "svc.ping":
            send(json.dumps({"_cbid": request["_cbid"], "result": "pong"}))
        elif action == "calls.done":
            return count / (time.perf_counter() - start)
send(options)
until(b'"ready"')
serve(warm)
rate = serve(calls)
send(json.dumps({"_event": "finish"}))
until(b'"button"')
p.wait()
print("rate %f" % rate, flush=True)
)py";

// pavix in service mode with its standard input and output as pipes.
class ServiceHost {
 public:
  ServiceHost(const fs::path& binary, const std::string& options,
              const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name) && name != "PAVIX_DEBUG" && name != "LOCALAPPDATA") {
        env_text.push_back(entry);
      }
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary.string();
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    write(options + "\n");
  }
  ~ServiceHost() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  void write(const std::string& text) { detail::write_all(to_, text); }

  // The next line pavix writes, without its line feed.
  std::string read_line() {
    const auto deadline = Clock::now() + kStepLimit;
    for (;;) {
      const auto nl = buffer_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(start_, nl - start_);
        start_ = nl + 1;
        if (start_ > 65536) {
          buffer_.erase(0, start_);
          start_ = 0;
        }
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) throw std::runtime_error("pavix said nothing in time");
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("pavix ended its output early");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one holds `needle`; returns it.
  std::string read_until(const std::string& needle) {
    for (;;) {
      std::string line = read_line();
      if (line.find(needle) != std::string::npos) return line;
    }
  }

  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;
};

struct CallFigures {
  double per_second;
  double median_us;  // one reply written to the next request read
  double p99_us;
};

CallFigures measure_calls(ServiceHost& host, int count) {
  std::vector<double> cycles;
  cycles.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  host.write(R"({"_event":"calls","count":)" + std::to_string(count) + "}\n");
  Clock::time_point answered{};
  for (int answers = 0;;) {
    const std::string line = host.read_line();
    if (line.find("calls.done") != std::string::npos) break;
    if (line.find("svc.ping") == std::string::npos) continue;
    if (answers > 0) cycles.push_back(std::chrono::duration<double, std::micro>(Clock::now() - answered).count());
    const auto id = nlohmann::json::parse(line).at("_cbid").get<std::string>();
    answered = Clock::now();
    host.write(R"({"_cbid":")" + id + R"(","result":"pong"})" "\n");
    ++answers;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(cycles.begin(), cycles.end());
  const double p99 = cycles.empty() ? 0 : cycles[cycles.size() * 99 / 100];
  return {count / seconds, median(cycles), p99};
}

struct PushFigures {
  double lines_per_second;
  double mb_per_second;
};

PushFigures measure_push(ServiceHost& host, int count, std::size_t payload) {
  host.write(R"({"_event":"expect","count":)" + std::to_string(count) + "}\n");
  host.read_until("expect.ok");
  const std::string pad(payload, 'x');
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += R"({"_event":"push","i":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}\n";
  }
  const auto start = Clock::now();
  host.write(lines);
  host.read_until("push.done");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {count / seconds, lines.size() / seconds / 1e6};
}

// The bare host's round trips per second, measured inside its page.
double bare_calls_per_second(const BenchArgs& args, const ScratchDir& scratch,
                             const std::map<std::string, std::string>& env) {
  const auto page = scratch.write("bare.html", bare_page(kCalls));
  RunOutcome run = run_host({{args.bare.string(), page.string(), "echo"}, "", env});
  double ms = 0;
  if (run.status != 0 || std::sscanf(run.first_line.c_str(), "done %lf", &ms) != 1 || ms <= 0) {
    throw std::runtime_error("bare_host did not finish: " + run.output);
  }
  return kCalls / (ms / 1000.0);
}

// The Python caller's round trips per second, with a pavix of its own.
double python_calls_per_second(const BenchArgs& args, const ScratchDir& scratch,
                               const std::string& options,
                               const std::map<std::string, std::string>& env) {
  const auto caller = scratch.write("caller.py", kPythonCaller);
  RunOutcome run = run_host({{"/usr/bin/python3", caller.string(), args.pavix.string(), options,
                              std::to_string(kCalls), std::to_string(kWarmCalls)},
                             "",
                             env,
                             std::chrono::milliseconds(120000),
                             false});
  double rate = 0;
  if (run.status != 0 || std::sscanf(run.first_line.c_str(), "rate %lf", &rate) != 1 || rate <= 0) {
    throw std::runtime_error("the Python caller did not finish: " + run.output);
  }
  return rate;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

constexpr double kCallTarget = 0.80;         // of the floor's rate
constexpr double kSmallLineTarget = 50'000;  // lines per second
constexpr double kLargeLineTarget = 100;     // MB per second

}  // namespace

int run(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv);
  const int runs = args.runs > 0 ? args.runs : kDefaultRuns;
  ScratchDir scratch;
  scratch.write("service.html", kServicePage);
  const std::map<std::string, std::string> env{
      {"XDG_DATA_HOME", (scratch.path() / "data").string()},
      {"XDG_CACHE_HOME", (scratch.path() / "cache").string()}};
  const nlohmann::json options{
      {"url", "service.html"}, {"contentDir", scratch.path().string()}, {"service", true}};

  // A pavix that has shown the page and made one unmeasured round of each
  // measure, so the page's code is warm; `finish` ends it.
  auto start_host = [&] {
    auto host = std::make_unique<ServiceHost>(args.pavix, options.dump(), env);
    host->read_until("\"ready\"");
    return host;
  };
  auto finish = [](ServiceHost& host) {
    host.write("{\"_event\":\"finish\"}\n");
    host.read_until("\"button\":\"done\"");
    if (host.wait_exit() != 0) throw std::runtime_error("pavix did not end with status 0");
  };

  // The round trips of each caller and the floor's, side by side in each
  // round, so that the machine's mood of the moment weighs on all three.
  // Each host run waits for every process this program started, so each
  // C++ round has a pavix of its own, ended before the next host run.
  const bool with_floor = fs::exists(args.bare);
  std::vector<double> floor, calls, cycle_median, cycle_p99, python;
  for (int i = 0; i < runs; ++i) {
    if (with_floor) floor.push_back(bare_calls_per_second(args, scratch, env));
    {
      auto host = start_host();
      measure_calls(*host, kWarmCalls);
      const CallFigures c = measure_calls(*host, kCalls);
      calls.push_back(c.per_second);
      cycle_median.push_back(c.median_us);
      cycle_p99.push_back(c.p99_us);
      finish(*host);
    }
    python.push_back(python_calls_per_second(args, scratch, options.dump(), env));
  }

  std::vector<double> small, large, large_mb;
  {
    auto host = start_host();
    measure_push(*host, 1000, 40);
    for (int i = 0; i < runs; ++i) {
      small.push_back(measure_push(*host, kSmallLines, 40).lines_per_second);
      const PushFigures l = measure_push(*host, kLargeLines, kLargePayload);
      large.push_back(l.lines_per_second);
      large_mb.push_back(l.mb_per_second);
    }
    finish(*host);
  }
  const double cpp_ratio = with_floor ? median(calls) / median(floor) : 0;
  const double python_ratio = with_floor ? median(python) / median(floor) : 0;

  std::printf("service: folder-mode page, medians of %d rounds\n", runs);
  std::printf("  round trips (page -> caller -> page), %d sequential calls\n", kCalls);
  if (with_floor) {
    std::printf("    floor: bare host answering the page by script, no pipe  %8.0f calls/s\n",
                median(floor));
  }
  std::printf("    C++ caller                                              %8.0f calls/s"
              "   (one cycle: median %.0f us, p99 %.0f us)\n",
              median(calls), median(cycle_median), median(cycle_p99));
  std::printf("    Python caller                                           %8.0f calls/s\n",
              median(python));
  if (with_floor) {
    std::printf("  round trips, C++ caller: ratio pavix/floor %.2f  [target >= %.2f: %s]\n",
                cpp_ratio, kCallTarget, verdict(cpp_ratio >= kCallTarget));
    std::printf("  round trips, Python caller: ratio pavix/floor %.2f  [target >= %.2f: %s]\n",
                python_ratio, kCallTarget, verdict(python_ratio >= kCallTarget));
  }
  std::printf("  pushed lines, %d of ~60 B: %.0f lines/s, ratio to target %.2f"
              "  [target >= 50000 lines/s: %s]\n",
              kSmallLines, median(small), median(small) / kSmallLineTarget,
              verdict(median(small) >= kSmallLineTarget));
  std::printf("  pushed lines, %d of %zu KiB: %.1f MB/s (%.0f lines/s), ratio to target %.2f"
              "  [target >= 100 MB/s: %s]\n",
              kLargeLines, kLargePayload / 1024, median(large_mb), median(large),
              median(large_mb) / kLargeLineTarget, verdict(median(large_mb) >= kLargeLineTarget));
  return 0;
}

}  // namespace pavix::bench

int main(int argc, char** argv) {
  return pavix::bench::bench_main("service_bench", pavix::bench::run, argc, argv);
}
