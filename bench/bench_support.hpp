#pragma once
// Runs a host program (pavix or the bare host) for the benchmarks: feeds its
// standard input, times it from start to its first line of output, and keeps
// the peak resident memory of every process in its tree.
//
// Memory: the bench makes itself a child subreaper, so the WebKit helper
// processes stay its descendants after the host has exited. While a run lasts
// the tree is sampled every few milliseconds and each process's own peak
// (VmHWM) is kept; the tree's figure is the sum of those peaks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pavix::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The folder of this executable: build/bench. pavix is one level up.
inline fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Options every bench reads: --pavix PATH, --bare PATH, --runs N, --only PART.
struct BenchArgs {
  fs::path pavix = own_folder().parent_path() / "pavix";
  fs::path bare = own_folder() / "bare_host";
  int runs = 0;      // 0: the bench's own default
  std::string only;  // one part of a bench, by name; empty: all
};

inline BenchArgs parse_args(int argc, char** argv) {
  BenchArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--pavix") {
      args.pavix = argv[i + 1];
    } else if (name == "--bare") {
      args.bare = argv[i + 1];
    } else if (name == "--runs") {
      args.runs = std::atoi(argv[i + 1]);
    } else if (name == "--only") {
      args.only = argv[i + 1];
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return args;
}

// A folder removed with its content when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "pavix-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content) const {
    fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  fs::path path_;
};

// Keeps orphaned grandchildren (the web and network processes) as our
// descendants, so they can be measured and waited for.
inline void become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno));
  }
}

namespace detail {

inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

// VmHWM in KiB; 0 when the process is gone or a zombie.
inline long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

inline std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Every descendant of this process and its peak so far. A child that has
// not yet replaced the program it was forked from only shares its parent's
// pages; it is left out until it has.
inline void sample_tree(std::map<pid_t, long>& peaks, std::map<pid_t, std::string>& names) {
  std::vector<std::pair<pid_t, std::string>> todo;  // pid, parent's program
  const std::string own = exe_of(::getpid());
  for (pid_t c : children_of(::getpid())) todo.emplace_back(c, own);
  std::set<pid_t> seen;
  while (!todo.empty()) {
    auto [pid, parent_exe] = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    const std::string exe = exe_of(pid);
    if (!exe.empty() && exe != parent_exe) {
      long kib = peak_kib(pid);
      long& kept = peaks[pid];
      kept = std::max(kept, kib);
      names[pid] = fs::path(exe).filename().string();
    }
    for (pid_t c : children_of(pid)) todo.emplace_back(c, exe);
  }
}

inline void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace detail

struct RunOutcome {
  double answer_ms = -1;   // start to the first complete line on stdout
  std::string first_line;  // without its line feed
  std::string output;      // everything on stdout
  int status = -1;         // exit status of the host
  long host_peak_kib = 0;  // the host process alone
  long tree_peak_kib = 0;  // sum over the host and its descendants
  double cpu_ms = 0;       // user + system time of the whole tree
  std::vector<std::pair<std::string, long>> process_peaks;  // name, KiB per process
  std::map<std::string, double> process_cpu_ms;             // name, CPU time
};

struct HostJob {
  std::vector<std::string> argv;
  std::string input;                        // written to stdin, which then stays open
  std::map<std::string, std::string> env;   // added to this process's environment
  std::chrono::milliseconds limit{120000};  // for the whole run
  bool sample_memory = true;                // off: no sampling competes with the host for CPU
};

// Runs one host to the end, its descendants included. Throws when the run
// goes past its limit (the tree is killed first).
inline RunOutcome run_host(const HostJob& job) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!job.env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : job.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = job.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The hosts' reports on standard error would drown the figures.
    if (!std::getenv("PAVIX_BENCH_VERBOSE")) {
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  detail::write_all(in[1], job.input);  // small: fits the pipe

  RunOutcome outcome;
  std::map<pid_t, long> peaks;
  std::map<pid_t, std::string> names;
  const auto deadline = start + job.limit;
  bool out_open = true, host_done = false;
  int host_status = 0;
  char buffer[65536];
  for (;;) {
    if (Clock::now() > deadline) {
      detail::sample_tree(peaks, names);
      for (const auto& [p, _] : peaks) ::kill(p, SIGKILL);
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
      ::close(in[1]);
      if (out_open) ::close(out[0]);
      throw std::runtime_error(job.argv[0] + " did not finish in time; output: " + outcome.output);
    }
    if (out_open) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, job.sample_memory ? 5 : 100) == 1) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(out[0]);
          out_open = false;
        } else {
          outcome.output.append(buffer, static_cast<size_t>(n));
          if (outcome.answer_ms < 0) {
            auto nl = outcome.output.find('\n');
            if (nl != std::string::npos) {
              outcome.answer_ms = ms_since(start);
              outcome.first_line = outcome.output.substr(0, nl);
              // The host may wait for its input to end after answering.
              ::close(in[1]);
              in[1] = -1;
            }
          }
        }
      }
    } else {
      ::usleep(5000);
    }
    if (job.sample_memory) detail::sample_tree(peaks, names);
    // Reap whatever ended: the host, then its orphaned helpers.
    for (;;) {
      int status = 0;
      rusage usage{};
      pid_t done = ::wait4(-1, &status, WNOHANG, &usage);
      if (done <= 0) {
        if (done < 0 && errno == ECHILD && !out_open) {
          if (in[1] >= 0) ::close(in[1]);
          outcome.status = host_done && WIFEXITED(host_status) ? WEXITSTATUS(host_status) : -1;
          outcome.host_peak_kib = peaks[pid];
          for (const auto& [p, kib] : peaks) {
            outcome.tree_peak_kib += kib;
            outcome.process_peaks.emplace_back(names[p], kib);
          }
          return outcome;
        }
        break;
      }
      // A process's times include those of the children it reaped itself.
      const double cpu = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
                         usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
      outcome.cpu_ms += cpu;
      outcome.process_cpu_ms[names.count(done) ? names[done] : "other"] += cpu;
      if (done == pid) {
        host_done = true;
        host_status = status;
      }
    }
  }
}

// What a bench page starts with: report(form) ends the run with the form as
// the result's, fail(e) with the failure.
inline const char* const kReportHelpers = R"(<meta charset="utf-8"><script>
function report(form) {
  window.ipc.postMessage(JSON.stringify({ button: 'done', form: form }));
}
function fail(e) { report({ failure: String(e && e.stack || e) }); }
</script>
)";

// `page` with every NAME of `values` replaced by its value.
inline std::string fill_page(std::string page, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (auto at = page.find(name); at != std::string::npos; at = page.find(name, at)) {
      page.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return page;
}

// Runs pavix on `url`; the form its page reported (see kReportHelpers). The
// run itself goes to `run_out` when given. PAVIX_BENCH_VERBOSE prints each
// run's time and each process's CPU time.
inline nlohmann::json pavix_form(HostJob job, const std::string& url,
                                 RunOutcome* run_out = nullptr) {
  job.input = nlohmann::json{{"url", url}}.dump() + "\n";
  RunOutcome run = run_host(job);
  if (std::getenv("PAVIX_BENCH_VERBOSE")) {
    std::printf("  pavix run %.0f ms, CPU ms:", run.answer_ms);
    for (const auto& [name, ms] : run.process_cpu_ms) std::printf(" %s=%.0f", name.c_str(), ms);
    std::printf("\n");
  }
  auto result = nlohmann::json::parse(run.first_line, nullptr, false);
  if (result.is_discarded() || !result.contains("form") || result["form"].contains("failure")) {
    throw std::runtime_error("pavix did not report: " + run.output);
  }
  if (run_out) *run_out = std::move(run);
  return result["form"];
}

inline double mib(long kib) { return kib / 1024.0; }

// A bench's main: runs `body`, reporting a failure as "<name>: <what>".
inline int bench_main(const char* name, int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace pavix::bench
