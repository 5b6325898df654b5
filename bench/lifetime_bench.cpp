// What holding things open costs, measured inside real pages:
//   upgrade  a STARTTLS upgrade of an open stream (tcp.upgradeTLS, from the
//            call to its answer in the page), against the server's own view
//            of `openssl s_client -starttls smtp` (from its "220" to the end
//            of the handshake) on the same server;
//   memory   the peak memory a 9 MiB http.fetch body adds to pavix and its
//            web process together, against a run that fetches 9 bytes; once
//            with the fetch started as the page loads, and once started a
//            second after (the window shown and the page settled), which
//            leaves out what showing the window costs at the same time.
// Figures are medians of rounds.
//
//   lifetime_bench [--runs ROUNDS] [--pavix PATH] [--only upgrade|memory]
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../tests/e2e/bridge_support.hpp"
#include "bench_support.hpp"

namespace pavix::bench {
namespace {

using nlohmann::json;
using namespace pavix::bridge_e2e;

constexpr int kDefaultRounds = 3;
constexpr int kUpgrades = 20;
constexpr std::size_t kBigBody = 9 << 20;
constexpr std::chrono::milliseconds kLimit{300000};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// Speaks enough SMTP for a client to ask for TLS, then reads lines until it
// has the one it waits for.
const char* const kUpgradePage = R"(<script>
function lineReader(id) {
  var text = '', waiting = null;
  nuvapi.tcp.onData(id, function (d) { text += d; if (waiting) waiting(); });
  return function (prefix) {
    return new Promise(function check(resolve) {
      var at = text.indexOf(prefix);
      var end = at < 0 ? -1 : text.indexOf('\n', at);
      if (end >= 0) { text = text.slice(end + 1); waiting = null; resolve(); return; }
      waiting = function () { check(resolve); };
    });
  };
}
addEventListener('load', async function () {
  try {
    var times = [];
    for (var i = 0; i < COUNT; i++) {
      var id = await nuvapi.tcp.connect('localhost', PORT);
      var until = lineReader(id);
      await until('220 ');
      await nuvapi.tcp.write(id, 'EHLO bench\r\n');
      await until('250 ');
      await nuvapi.tcp.write(id, 'STARTTLS\r\n');
      await until('220 ');
      var t0 = performance.now();
      await nuvapi.tcp.upgradeTLS(id, 'localhost');
      times.push(performance.now() - t0);
      await nuvapi.tcp.close(id);
    }
    report({ times: times });
  } catch (e) { fail(e); }
});
</script>)";

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool say(int fd, std::string_view text) {
  return bridge_e2e::detail::send_all(fd, text.data(), text.size());
}

// A STARTTLS mail server's first steps on loopback: greeting, EHLO, STARTTLS,
// then the server side of the handshake, whose time it records.
class StartTlsServer {
 public:
  StartTlsServer(const fs::path& cert, const fs::path& key)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS server setup failed");
    }
    listener_ = bridge_e2e::detail::loopback_socket(SOCK_STREAM, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StartTlsServer() {
    stop_.raise();
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<double> take_times() {
    std::lock_guard guard(lock_);
    return std::exchange(times_, {});
  }

 private:
  void serve() {
    while (bridge_e2e::detail::wait_readable(listener_, stop_.read_end())) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      converse(fd);
      ::close(fd);
    }
  }

  // One line from the client, without its end; empty once it is gone.
  std::string read_line(int fd) {
    std::string line;
    char c;
    while (bridge_e2e::detail::wait_readable(fd, stop_.read_end(), 10000) && ::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  void converse(int fd) {
    say(fd, "220 bench ESMTP\r\n");
    for (;;) {
      const std::string line = read_line(fd);
      if (line.empty()) return;
      if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0) {
        say(fd, "250-bench\r\n250 STARTTLS\r\n");
      } else if (line.rfind("STARTTLS", 0) == 0) {
        break;
      } else {
        say(fd, "500 what\r\n");
      }
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd);
    const auto start = Clock::now();
    say(fd, "220 ready\r\n");
    if (SSL_accept(ssl.get()) == 1) {
      const double ms = ms_since(start);
      std::lock_guard guard(lock_);
      times_.push_back(ms);
    }
    // The client closes; whatever it says after the handshake is not read.
    char sink[4096];
    while (bridge_e2e::detail::wait_readable(fd, stop_.read_end(), 5000) && SSL_read(ssl.get(), sink, sizeof sink) > 0) {
    }
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  bridge_e2e::detail::StopPipe stop_;
  std::mutex lock_;
  std::vector<double> times_;
  std::thread thread_;
};

struct Identity {
  fs::path cert, key;
};

Identity make_identity(const ScratchDir& scratch) {
  Identity id{scratch.path() / "cert.pem", scratch.path() / "key.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
      id.key.string() + "' -out '" + id.cert.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return id;
}

json pavix_form(const BenchArgs& args, const std::string& url,
                const std::map<std::string, std::string>& env, RunOutcome* run_out = nullptr,
                bool sample_memory = false) {
  return bench::pavix_form({{args.pavix.string()}, "", env, kLimit, sample_memory}, url, run_out);
}

void upgrade_bench(const BenchArgs& args, const ScratchDir& scratch,
                   std::map<std::string, std::string> env) {
  const Identity identity = make_identity(scratch);
  StartTlsServer server(identity.cert, identity.key);
  env["SSL_CERT_FILE"] = identity.cert.string();
  LoopbackHttp site([&](const HttpRequest&) -> HttpReply {
    return {200, "text/html",
            kReportHelpers + fill_page(kUpgradePage, {{"COUNT", std::to_string(kUpgrades)},
                                                {"PORT", std::to_string(server.port())}})};
  });
  const std::string client =
      "openssl s_client -starttls smtp -brief -verify_return_error -CAfile '" +
      identity.cert.string() + "' -servername localhost -connect localhost:" +
      std::to_string(server.port()) + " </dev/null >/dev/null 2>&1";
  std::vector<double> pavix_each, client_each;
  const int rounds = args.runs > 0 ? args.runs : kDefaultRounds;
  for (int r = 0; r < rounds; ++r) {
    json form = pavix_form(args, site.url("/"), env);
    for (const auto& t : form["times"]) pavix_each.push_back(t.get<double>());
    server.take_times();
    for (int i = 0; i < kUpgrades; ++i) {
      if (std::system(client.c_str()) != 0) throw std::runtime_error("s_client failed");
    }
    for (double t : server.take_times()) client_each.push_back(t);
  }
  const double pavix = median(pavix_each), client_ms = median(client_each);
  std::printf("upgrade: STARTTLS on an open stream, %d per round\n", kUpgrades);
  std::printf("  openssl s_client -starttls smtp (server: its 220 to handshake done) %6.2f ms\n",
              client_ms);
  std::printf("  pavix tcp.upgradeTLS (page: call to answer)                       %6.2f ms\n",
              pavix);
  std::printf("  upgrade: ratio pavix/s_client %.2f  [target <= 2: %s]\n", pavix / client_ms,
              verdict(pavix / client_ms <= 2));
}

const char* const kFetchOncePage = R"(<script>
addEventListener('load', function () {
  setTimeout(async function () {
    try {
      var text = await (await nuvapi.http.fetch('BODY')).text();
      // Both runs answer only once the window is on screen (a hidden page
      // gets no animation frames): a run that ends before its window is
      // drawn would make the smaller figure of the two too small.
      await new Promise(function (shown) {
        requestAnimationFrame(function () { requestAnimationFrame(shown); });
      });
      report({ size: text.length });
    } catch (e) { fail(e); }
  }, DELAY);
});
</script>)";

// The extra peak of each kind of process (pavix, its web process, ...).
std::map<std::string, double> extra_by_process(const RunOutcome& small, const RunOutcome& large) {
  std::map<std::string, double> extra;
  for (const auto& [name, kib] : large.process_peaks) extra[name] += mib(kib);
  for (const auto& [name, kib] : small.process_peaks) extra[name] -= mib(kib);
  return extra;
}

// `delay_ms`: how long after the page's load event the fetch starts.
void memory_figure(const BenchArgs& args, const std::map<std::string, std::string>& env,
                   int delay_ms, const char* when) {
  const std::string big(kBigBody, 'm');
  LoopbackHttp site([&](const HttpRequest& request) -> HttpReply {
    if (request.path == "/big") return {200, "text/plain", big};
    if (request.path == "/small") return {200, "text/plain", "small 9b"};
    return {200, "text/html",
            kReportHelpers + fill_page(kFetchOncePage,
                                       {{"BODY", request.query == "big" ? "/big" : "/small"},
                                        {"DELAY", std::to_string(delay_ms)}})};
  });
  std::vector<double> extra_mib, small_mib, large_mib;
  std::map<std::string, std::vector<double>> each_process;
  const int rounds = args.runs > 0 ? args.runs : kDefaultRounds;
  for (int r = 0; r < rounds; ++r) {
    RunOutcome small, large;
    pavix_form(args, site.url("/?small"), env, &small, true);
    json form = pavix_form(args, site.url("/?big"), env, &large, true);
    if (form["size"].get<std::size_t>() != kBigBody) throw std::runtime_error("memory: " + form.dump());
    extra_mib.push_back(mib(large.tree_peak_kib - small.tree_peak_kib));
    for (const auto& [name, mib] : extra_by_process(small, large)) each_process[name].push_back(mib);
    small_mib.push_back(mib(small.tree_peak_kib));
    large_mib.push_back(mib(large.tree_peak_kib));
  }
  const double extra = median(extra_mib);
  const double body_mib = kBigBody / double(1 << 20);
  std::printf("memory: one http.fetch of a %.0f MiB text body, read with text(), started %s\n",
              body_mib, when);
  for (auto& [name, figures] : each_process) {
    std::printf("  %-58s %8.1f MiB\n", ("of which " + name).c_str(), median(figures));
  }
  std::printf("  peak of pavix and its processes, beyond a 9-byte fetch     %8.1f MiB\n", extra);
  std::printf("  peak of pavix and its processes, 9-byte fetch / big fetch  %8.1f / %.1f MiB\n",
              median(small_mib), median(large_mib));
  std::printf("  memory (%s): ratio extra/body %.1f  [target <= 3: %s]\n", when, extra / body_mib,
              verdict(extra / body_mib <= 3));
}

void memory_bench(const BenchArgs& args, const std::map<std::string, std::string>& env) {
  memory_figure(args, env, 0, "as the page loads");
  memory_figure(args, env, 1000, "a second after load");
}

int run(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv);
  // The TLS server writes to clients that may have gone; that is no reason to end.
  std::signal(SIGPIPE, SIG_IGN);
  become_subreaper();
  ScratchDir scratch;
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                         {"XDG_CACHE_HOME", (scratch.path() / "cache").string()}};
  std::printf("lifetime (%d rounds each, medians)\n", args.runs > 0 ? args.runs : kDefaultRounds);
  if (args.only.empty() || args.only == "upgrade") upgrade_bench(args, scratch, env);
  if (args.only.empty() || args.only == "memory") memory_bench(args, env);
  return 0;
}

}  // namespace
}  // namespace pavix::bench

int main(int argc, char** argv) {
  return pavix::bench::bench_main("lifetime_bench", pavix::bench::run, argc, argv);
}
