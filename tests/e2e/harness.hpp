#pragma once
// Runs the real pavix binary for end-to-end tests: feeds standard input,
// collects standard output and standard error, and waits on what the process
// says instead of on the clock.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavix::e2e {

using namespace std::chrono_literals;

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The binary under test: the one built beside the tests, or the one that
// PAVIX_TEST_BINARY names (the sanitizer stage runs these tests against its
// own build of pavix).
std::string pavix_binary();

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
  std::vector<std::string> unset_env;
  std::optional<std::string> data_home;  // XDG_DATA_HOME; a fresh folder when absent
  std::string binary = pavix_binary();
  std::vector<std::string> args;  // command-line arguments after the program name
  std::optional<std::filesystem::path> work_dir;  // the test's own current folder when absent
  // Standard error goes to a pipe that nobody reads while the run lasts, as
  // a caller that never looks at it; err() holds what the pipe kept, once
  // the process has ended.
  bool unread_stderr = false;
  // The same for standard output, until read_stdout() (a caller that stalls
  // or never reads).
  bool unread_stdout = false;
};

// One running pavix process.
class Pavix {
 public:
  explicit Pavix(const std::string& input, RunOptions options = {});
  ~Pavix();
  Pavix(const Pavix&) = delete;
  Pavix& operator=(const Pavix&) = delete;

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin();

  // Waits until standard error holds a line containing `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = 30s);
  // Waits until standard output has at least `count` lines.
  bool wait_stdout_lines(size_t count, std::chrono::milliseconds limit = 30s);
  // Waits for the process to end; nullopt when it did not within `limit`
  // (the process is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s);

  std::string out() const;
  std::string err() const;
  std::vector<std::string> out_lines() const;

  // The X window of the process (found by its _NET_WM_PID), waiting for it.
  // Starts reading standard output (RunOptions::unread_stdout).
  void read_stdout();

  std::string window_id(std::chrono::milliseconds limit = 30s);

 private:
  void pump(int fd, std::string& into);
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string input_;
  bool records_run_ = false;
  std::optional<TempDir> data_home_;
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int status_ = -1;
  std::thread out_thread_;
  std::thread err_thread_;
  int unread_err_fd_ = -1;
  int unread_out_fd_ = -1;
};

// Runs pavix to the end with `input` on standard input.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished run_to_end(const std::string& input, RunOptions options = {},
                    std::chrono::milliseconds limit = 60s);

// An options record as the one line pavix reads.
inline std::string line(const nlohmann::json& options) { return options.dump() + "\n"; }

// The run's result record, checking that it ended with status 0 and printed
// exactly one line.
nlohmann::json only_result(const Finished& run);

// Polls `ready` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s);

// Activates `window` and presses `key` there until `done` holds, waiting up
// to `each` after every press, at most `presses` times: the first presses may
// come before the page has the keyboard, or while another window has it.
// `each` is long enough for the window manager to apply a state change, so a
// second press never undoes the first.
bool press_until(const std::string& window, const std::string& key,
                 const std::function<bool()>& done, std::chrono::milliseconds each = 1500ms,
                 int presses = 10);

// Runs a command and returns what it printed (standard output), trimmed.
std::string command_output(const std::string& command);

// `text` with every placeholder (the first of each pair) replaced by its
// value, in the order given.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// A page that reports the result `body` (a JS expression for the result
// object) once it has loaded.
std::string answering_html(const std::string& body);

}  // namespace pavix::e2e
