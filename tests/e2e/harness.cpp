#include "harness.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "launch/command_line.hpp"

extern char** environ;

namespace pavix::e2e {

std::string pavix_binary() {
  const char* chosen = std::getenv("PAVIX_TEST_BINARY");
  return chosen && *chosen ? chosen : PAVIX_BINARY;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "pavix-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

namespace {

std::vector<std::string> child_environment(const RunOptions& options, const std::string& data_home) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase("PAVIX_DEBUG");
  env.erase("LOCALAPPDATA");
  env["XDG_DATA_HOME"] = data_home;
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Pavix::Pavix(const std::string& input, RunOptions options) {
  if (!options.data_home) data_home_.emplace();
  const std::string data_home = options.data_home ? *options.data_home : data_home_->path().string();
  std::vector<std::string> env = child_environment(options, data_home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{options.binary.data()};
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.work_dir && chdir(options.work_dir->c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  if (options.unread_stdout) {
    unread_out_fd_ = out[0];
  } else {
    out_thread_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
  }
  if (options.unread_stderr) {
    unread_err_fd_ = err[0];
  } else {
    err_thread_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
  }
  input_ = input;
  // A test may run another program (a caller written in another language)
  // through the same harness; only pavix's own runs are its records, and of
  // those only the ones that read an options record (not `pavix --help`).
  records_run_ = std::filesystem::path(options.binary).filename() == "pavix" &&
                 !command_line_answer(options.args);
  write_stdin(input);
}

namespace {

// With PAVIX_E2E_RECORDS set to a folder, each run's input, exit status and
// standard output are kept there, one JSON line per run in a file per test,
// so that tests/ship/schema_test.py can check them against docs/schema.
void record_run(const std::string& input, int status, const std::string& out) {
  const char* dir = std::getenv("PAVIX_E2E_RECORDS");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (dir == nullptr || *dir == '\0' || test == nullptr) return;
  static std::set<std::string> started;  // a rerun of a test replaces its file
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const auto mode = started.insert(name).second ? std::ios::trunc : std::ios::app;
  std::filesystem::create_directories(dir);
  std::string file_name = name;
  for (char& c : file_name) {
    if (c == '/') c = '_';
  }
  std::ofstream(std::filesystem::path(dir) / (file_name + ".jsonl"), mode | std::ios::out)
      << nlohmann::json{{"input", input}, {"status", status}, {"out", out}}.dump(
             -1, ' ', false, nlohmann::json::error_handler_t::replace)
      << "\n";
}

}  // namespace

namespace {

// A test drives its display's keyboard focus and pointer, so it must be the
// only one on it. ctest hands each test a display of its own when it runs
// with the resources file of scripts/with-display.sh; the lock on the display
// keeps two tests apart when it runs without one.
class OwnDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* given = std::getenv("CTEST_RESOURCE_GROUP_0_DISPLAY")) {
      // "id:91,slots:1"
      std::string id(given);
      id = id.substr(id.find(':') + 1);
      setenv("DISPLAY", (":" + id.substr(0, id.find(','))).c_str(), 1);
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) return;
    std::string name = std::string("/tmp/pavix-e2e-display") + display + ".lock";
    lock_fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    while (lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  void TearDown() override {
    if (lock_fd_ >= 0) close(lock_fd_);
  }

 private:
  int lock_fd_ = -1;
};

// gtest takes the environment over and ends it after the last test.
const auto* const own_display =
    ::testing::AddGlobalTestEnvironment(std::make_unique<OwnDisplay>().release());

// The keys the X server holds down, by name. A release that went astray
// (xdotool sends it to a window that has closed in the meantime) leaves its
// key down, and the server repeats it into every window opened later.
std::vector<std::string> keys_held_down() {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return {};
  std::array<char, 32> map{};
  XQueryKeymap(display.get(), map.data());
  std::vector<std::string> held;
  for (int code = 8; code < 256; ++code) {
    if (!(map[code / 8] & (1 << (code % 8)))) continue;
    const char* name = XKeysymToString(XkbKeycodeToKeysym(display.get(), code, 0, 0));
    held.push_back(name ? name : std::to_string(code));
  }
  return held;
}

}  // namespace

Pavix::~Pavix() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  // Named here, at the test that pressed it, then let go, so that later
  // tests do not fail in its place.
  for (const auto& key : keys_held_down()) {
    ADD_FAILURE() << "a key this test pressed is still held down: " << key;
    command_output("xdotool keyup " + key);
  }
  close_stdin();
  if (unread_err_fd_ >= 0) close(unread_err_fd_);
  if (unread_out_fd_ >= 0) close(unread_out_fd_);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  if (records_run_) record_run(input_, WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, out_);
}

void Pavix::pump(int fd, std::string& into) {
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard guard(lock_);
    into.append(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
}

void Pavix::write_stdin(const std::string& text) {
  size_t done = 0;
  while (stdin_fd_ >= 0 && done < text.size()) {
    ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Pavix::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Pavix::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

bool Pavix::wait_stderr(const std::string& needle, std::chrono::milliseconds limit) {
  return wait_until([&] { return err().find(needle) != std::string::npos; }, limit);
}

bool Pavix::wait_stdout_lines(size_t count, std::chrono::milliseconds limit) {
  return wait_until([&] { return out_lines().size() >= count; }, limit);
}

std::optional<int> Pavix::wait_exit(std::chrono::milliseconds limit) {
  if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      if (unread_err_fd_ >= 0) {
        err_thread_ = std::thread([this, fd = unread_err_fd_] { pump(fd, err_); });
        unread_err_fd_ = -1;
      }
      // A caller that never read is left what the pipe took of the line
      // being written when the run ended: no record of a caller's side.
      if (unread_out_fd_ >= 0) records_run_ = false;
      read_stdout();
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = status;
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void Pavix::read_stdout() {
  if (unread_out_fd_ < 0) return;
  out_thread_ = std::thread([this, fd = unread_out_fd_] { pump(fd, out_); });
  unread_out_fd_ = -1;
}

std::string Pavix::out() const {
  std::lock_guard guard(lock_);
  return out_;
}

std::string Pavix::err() const {
  std::lock_guard guard(lock_);
  return err_;
}

std::vector<std::string> Pavix::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out());
  std::string line;
  while (std::getline(in, line)) {
    if (!in.eof()) lines.push_back(line);
  }
  // A last line without its line feed is still being written.
  return lines;
}

std::string Pavix::window_id(std::chrono::milliseconds limit) {
  std::string id;
  wait_until(
      [&] {
        id = command_output("xdotool search --onlyvisible --pid " + std::to_string(pid_) +
                            " 2>/dev/null | head -n 1");
        return !id.empty();
      },
      limit);
  return id;
}

Finished run_to_end(const std::string& input, RunOptions options, std::chrono::milliseconds limit) {
  Pavix p(input, std::move(options));
  p.close_stdin();
  auto status = p.wait_exit(limit);
  return Finished{status.value_or(-1), p.out(), p.err()};
}

std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

bool press_until(const std::string& window, const std::string& key,
                 const std::function<bool()>& done, std::chrono::milliseconds each, int presses) {
  for (int i = 0; i < presses; ++i) {
    // To whatever has the focus, never `key --window`: xdotool sends a key's
    // release to a named window only while it still has the focus, so a press
    // that closes the window would leave the key held down, repeating into
    // every window the later tests open.
    command_output("xdotool windowactivate --sync " + window + " key " + key);
    if (eventually(done, each)) return true;
  }
  return false;
}

nlohmann::json only_result(const Finished& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.out.empty()) << run.err;
  if (run.out.empty()) return nullptr;
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "more than one line: " << run.out;
  return nlohmann::json::parse(run.out, nullptr, false);
}

std::string answering_html(const std::string& body) {
  return "<script>window.addEventListener('load', function () {"
         " window.ipc.postMessage(JSON.stringify(" +
         body + ")); });</script>";
}

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [from, to] : values) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

}  // namespace pavix::e2e
