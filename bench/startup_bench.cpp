// Start-up: how long pavix takes from its start to the answer of a message
// page that answers as soon as it has loaded, against the bare GTK + WebKit
// host showing the same page. Runs alternate between the two hosts in one
// process (pairs), so drifts of the machine's load hit both alike.
//
//   startup_bench [--runs PAIRS] [--pavix PATH] [--bare PATH]
#include <cstdio>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "records/options.hpp"
#include "page/message_page.hpp"

namespace pavix::bench {
namespace {

constexpr int kDefaultPairs = 15;

const char* const kAnswerOnLoad =
    "<script>addEventListener('load', function () { sendResult('OK'); });</script>";

std::string pavix_input() {
  return nlohmann::json{{"html", kAnswerOnLoad}, {"buttons", {"OK"}}}.dump() + "\n";
}

// The page pavix generates for that input, with the bare host's message
// handler standing in for pavix's message channel.
std::string bare_page() {
  MessageBoxOptions options;
  options.html = kAnswerOnLoad;
  options.buttons = {"OK"};
  std::string page = build_message_page(options);
  const std::string shim =
      "<script>window.ipc = { postMessage: function (text) {"
      " window.webkit.messageHandlers.bench.postMessage(text); } };</script>";
  const auto head = page.find("<head>");
  page.insert(head == std::string::npos ? 0 : head + 6, shim);
  return page;
}

struct Sample {
  double ms;
  double cpu_ms;
  long host_kib;
  long tree_kib;
};

Sample measure(const HostJob& job, const char* name) {
  RunOutcome run = run_host(job);
  if (run.status != 0 || run.first_line.find("\"OK\"") == std::string::npos) {
    throw std::runtime_error(std::string(name) + " did not answer: status " +
                             std::to_string(run.status) + ", output: " + run.output);
  }
  if (std::getenv("PAVIX_BENCH_VERBOSE")) {
    std::printf("%s %.0f ms:", name, run.answer_ms);
    for (const auto& [n, kib] : run.process_peaks) std::printf(" %s=%.1f", n.c_str(), kib / 1024.0);
    std::printf("  CPU ms:");
    for (const auto& [n, ms] : run.process_cpu_ms) std::printf(" %s=%.0f", n.c_str(), ms);
    std::printf("\n");
  }
  return {run.answer_ms, run.cpu_ms, run.host_peak_kib, run.tree_peak_kib};
}

void report(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> ms, cpu, host, tree;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    cpu.push_back(s.cpu_ms);
    host.push_back(static_cast<double>(s.host_kib));
    tree.push_back(static_cast<double>(s.tree_kib));
  }
  std::printf("  %-9s median %7.1f ms (CPU %7.1f ms)   peak RSS: host %6.1f MiB, tree %6.1f MiB\n",
              name, median(ms), median(cpu), median(host) / 1024, median(tree) / 1024);
}

}  // namespace

int run(int argc, char** argv) {
  const BenchArgs args = parse_args(argc, argv);
  const int pairs = args.runs > 0 ? args.runs : kDefaultPairs;
  become_subreaper();
  ScratchDir scratch;
  const auto page = scratch.write("page.html", bare_page());
  // Both hosts keep their web data under the scratch folder; pavix's profile
  // persists between its runs as it does for a user.
  const std::map<std::string, std::string> env{
      {"XDG_DATA_HOME", (scratch.path() / "data").string()},
      {"XDG_CACHE_HOME", (scratch.path() / "cache").string()}};
  const HostJob pavix{{args.pavix.string()}, pavix_input(), env};
  const HostJob bare{{args.bare.string(), page.string()}, "", env};

  // One unmeasured run each: creates the profile and warms the file cache.
  measure(pavix, "pavix");
  measure(bare, "bare_host");

  std::vector<Sample> p, b;
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    // Alternate who goes first, so neither always runs on a warmer machine.
    if (i % 2 == 0) {
      b.push_back(measure(bare, "bare_host"));
      p.push_back(measure(pavix, "pavix"));
    } else {
      p.push_back(measure(pavix, "pavix"));
      b.push_back(measure(bare, "bare_host"));
    }
    ratios.push_back(p.back().ms / b.back().ms);
  }

  std::vector<double> pm, bm, host_delta, tree_delta;
  for (int i = 0; i < pairs; ++i) {
    pm.push_back(p[i].ms);
    bm.push_back(b[i].ms);
    host_delta.push_back((p[i].host_kib - b[i].host_kib) / 1024.0);
    tree_delta.push_back((p[i].tree_kib - b[i].tree_kib) / 1024.0);
  }
  std::printf("startup: message page answering on load, %d pairs\n", pairs);
  report("bare_host", b);
  report("pavix", p);
  const double ratio = median(ratios);
  const double tree_extra = median(tree_delta);
  std::printf("  start-to-answer: time ratio pavix/bare (median of pairs) %.3f  [target <= 1.05: %s]\n", ratio,
              ratio <= 1.05 ? "met" : "NOT met");
  std::printf(
      "  memory: extra peak RSS, median of pairs: host process %+.1f MiB, process tree %+.1f MiB"
      "  [target <= +10 MiB: %s]\n",
      median(host_delta), tree_extra, tree_extra <= 10 ? "met" : "NOT met");
  std::printf(
      "  (peak RSS: each process's VmHWM sampled every 5 ms; tree = sum over the host "
      "and its WebKit processes)\n");
  return 0;
}

}  // namespace pavix::bench

int main(int argc, char** argv) {
  return pavix::bench::bench_main("startup_bench", pavix::bench::run, argc, argv);
}
