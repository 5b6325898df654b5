// Service mode: how fast a calling process and a page talk through pavix.
//
//   round trips   the page asks, this program (the caller) reads the request
//                 from pavix's standard output and answers on its standard
//                 input, the page gets the reply and asks again
//   pushed lines  this program writes event lines as fast as the pipe takes
//                 them; the page counts them
//
// Against the floor: the bare GTK + WebKit host answering each page message
// with a script, with no pipe and no caller in between.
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

// The same round trips through the bare host's message handler.
std::string bare_page(int calls) {
  return R"html(<!doctype html><html><body><script>
var n = 0, total = )html" +
         std::to_string(calls) + R"html(, start = performance.now();
function post(text) { window.webkit.messageHandlers.bench.postMessage(text); }
window.__benchReply = function () {
  if (++n < total) post('m'); else post('done ' + (performance.now() - start));
};
post('m');
</script></body></html>)html";
}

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
  double mib_per_second;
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
  return {count / seconds, lines.size() / seconds / (1024.0 * 1024.0)};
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

  ServiceHost host(args.pavix, options.dump(), env);
  host.read_until("\"ready\"");
  // One unmeasured round of each, so the page's code is warm.
  measure_calls(host, 100);
  measure_push(host, 1000, 40);

  std::vector<double> calls, cycle_median, cycle_p99, small, large, large_mib;
  for (int i = 0; i < runs; ++i) {
    const CallFigures c = measure_calls(host, kCalls);
    calls.push_back(c.per_second);
    cycle_median.push_back(c.median_us);
    cycle_p99.push_back(c.p99_us);
    small.push_back(measure_push(host, kSmallLines, 40).lines_per_second);
    const PushFigures l = measure_push(host, kLargeLines, kLargePayload);
    large.push_back(l.lines_per_second);
    large_mib.push_back(l.mib_per_second);
  }
  host.write("{\"_event\":\"finish\"}\n");
  host.read_until("\"button\":\"done\"");
  if (host.wait_exit() != 0) throw std::runtime_error("pavix did not end with status 0");

  std::vector<double> bare;
  if (fs::exists(args.bare)) {
    for (int i = 0; i < runs; ++i) bare.push_back(bare_calls_per_second(args, scratch, env));
  }

  std::printf("service: folder-mode page, medians of %d runs\n", runs);
  std::printf("  round trips (page -> caller -> page), %d sequential calls: %8.0f calls/s"
              "   (one cycle: median %.0f us, p99 %.0f us)\n",
              kCalls, median(calls), median(cycle_median), median(cycle_p99));
  if (!bare.empty()) {
    std::printf("  floor: bare host answering the page by script, no pipe:  %8.0f calls/s\n",
                median(bare));
  }
  std::printf("  lines pushed to the page, %d lines of ~60 B:             %8.0f lines/s\n",
              kSmallLines, median(small));
  std::printf("  lines pushed to the page, %d lines of %zu KiB:            %8.0f lines/s"
              "   (%.1f MiB/s)\n",
              kLargeLines, kLargePayload / 1024, median(large), median(large_mib));
  return 0;
}

}  // namespace pavix::bench

int main(int argc, char** argv) {
  return pavix::bench::bench_main("service_bench", pavix::bench::run, argc, argv);
}
