// Start-up: how long pavix takes from its start to the answer of a message
// page that answers as soon as it has loaded, against the bare GTK + WebKit
// host showing the same page with the same renderer, and against pavix with
// WebKit's default renderer. Runs alternate between the hosts in one
// process (rounds), so drifts of the machine's load hit all alike. Then the
// cost of a record with a 1 MiB unknown member name against the same bytes
// in `title`.
//
//   startup_bench [--runs ROUNDS] [--pavix PATH] [--bare PATH]
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "records/options.hpp"
#include "page/message_page.hpp"

namespace pavix::bench {
namespace {

constexpr int kDefaultPairs = 15;

const char* const kAnswerOnLoad =
    "<script>addEventListener('load', function () { sendResult('OK'); });</script>";

std::string pavix_input(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json record{{"html", kAnswerOnLoad}, {"buttons", {"OK"}}};
  record.update(extra);
  return record.dump() + "\n";
}

// What pavix chooses by itself: without a GPU render node, WebKit's DMA-BUF
// renderer off.
bool has_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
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
  // The bare host runs with the renderer pavix chooses; "default" is pavix
  // told to keep WebKit's own.
  auto bare_env = env;
  const bool render_node = has_render_node();
  if (!render_node) bare_env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  auto default_env = env;
  default_env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0";
  const HostJob pavix{{args.pavix.string()}, pavix_input(), env};
  const HostJob bare{{args.bare.string(), page.string()}, "", bare_env};
  const HostJob pavix_default{{args.pavix.string()}, pavix_input(), default_env};

  // One unmeasured run each: creates the profile and warms the file cache.
  measure(pavix, "pavix");
  measure(bare, "bare_host");
  measure(pavix_default, "default");

  std::vector<Sample> p, b, d;
  std::vector<double> ratios, renderer_ratios;
  for (int i = 0; i < pairs; ++i) {
    // Rotate who goes first, so none always runs on a warmer machine.
    for (int turn = 0; turn < 3; ++turn) {
      switch ((i + turn) % 3) {
        case 0: b.push_back(measure(bare, "bare_host")); break;
        case 1: p.push_back(measure(pavix, "pavix")); break;
        default: d.push_back(measure(pavix_default, "default")); break;
      }
    }
    ratios.push_back(p.back().ms / b.back().ms);
    renderer_ratios.push_back(p.back().ms / d.back().ms);
  }

  std::vector<double> pm, bm, host_delta, tree_delta;
  for (int i = 0; i < pairs; ++i) {
    pm.push_back(p[i].ms);
    bm.push_back(b[i].ms);
    host_delta.push_back((p[i].host_kib - b[i].host_kib) / 1024.0);
    tree_delta.push_back((p[i].tree_kib - b[i].tree_kib) / 1024.0);
  }
  std::printf("startup: message page answering on load, %d rounds; renderer: %s\n", pairs,
              render_node ? "WebKit's own (a GPU render node is present)"
                          : "DMA-BUF off (no GPU render node)");
  report("bare_host", b);
  report("pavix", p);
  report("default", d);
  const double renderer = median(renderer_ratios);
  std::printf("  renderer: time ratio pavix/pavix with WebKit's default renderer (median of rounds) "
              "%.3f  [target <= 1: %s]\n",
              renderer, renderer <= 1 ? "met" : "NOT met");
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

  // An unknown member's name is looked up against the known ones for the
  // warning's "did you mean": it may cost no more than the same bytes in a
  // known member.
  const std::string long_name(1 << 20, 'x');
  const HostJob unknown{{args.pavix.string()}, pavix_input({{long_name, 1}}), env};
  const HostJob in_title{{args.pavix.string()}, pavix_input({{"title", long_name}}), env};
  std::vector<double> name_ratios;
  for (int i = 0; i < 5; ++i) {
    const double title_ms = measure(in_title, "title").ms;
    name_ratios.push_back(measure(unknown, "unknown").ms / title_ms);
  }
  const double name_ratio = median(name_ratios);
  std::printf("  a 1 MiB unknown member name: time ratio against the same bytes in title %.3f"
              "  [target <= 1.1: %s]\n",
              name_ratio, name_ratio <= 1.1 ? "met" : "NOT met");
  return 0;
}

}  // namespace pavix::bench

int main(int argc, char** argv) {
  return pavix::bench::bench_main("startup_bench", pavix::bench::run, argc, argv);
}
