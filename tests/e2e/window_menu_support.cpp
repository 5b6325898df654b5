#include "window_menu_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "harness.hpp"
#include "page_api_support.hpp"

namespace pavix::e2e {
namespace {

// Starts `argv` with its output discarded, or its standard error in
// `error_fd`, keeping open only `keep_fd` (besides the standard ones).
pid_t spawn(std::vector<std::string> argv, int keep_fd = -1, int error_fd = -1) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(error_fd >= 0 ? error_fd : null, 2);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Reads what Xvfb writes on -displayfd: the display number and a line feed,
// once it accepts connections.
std::string read_display_number(int fd) {
  std::string number;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return {};
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return {};
    if (c == '\n') return number;
    number += c;
  }
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  if (const char* outer = std::getenv("DISPLAY")) outer_display_ = outer;
  start_server();
  if (error_.empty()) start_window_manager();
}

PrivateDisplay::~PrivateDisplay() {
  stop(window_manager_);
  stop(server_);
  if (outer_display_) {
    setenv("DISPLAY", outer_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

void PrivateDisplay::start_server() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  server_ = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1600x1200x24",
                   "-nolisten", "tcp"},
                  ready[1]);
  close(ready[1]);
  const std::string number = read_display_number(ready[0]);
  close(ready[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

// Openbox names itself on the root window once it has taken the screen.
// Once in a long while (one CI run in many, on a busy machine) it had not
// within 30 s; the second try says why the first failed, in case it fails
// too.
void PrivateDisplay::start_window_manager() {
  std::string why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    FILE* log = std::tmpfile();
    window_manager_ =
        spawn({"openbox", "--sm-disable", "--config-file",
               std::string(PAVIX_TEST_FIXTURES) + "/openbox-rc.xml"},
              -1, log ? fileno(log) : -1);
    const bool managing = eventually(
        [] {
          return command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                     .find("window id") != std::string::npos;
        },
        15s);
    if (managing) {
      if (log) std::fclose(log);
      return;
    }
    const bool ended = waitpid(window_manager_, nullptr, WNOHANG) == window_manager_;
    if (ended) window_manager_ = -1;
    stop(window_manager_);
    why += ended ? " (it ended" : " (it kept running";
    if (log) {
      std::rewind(log);
      char text[512] = "";
      const std::size_t n = std::fread(text, 1, sizeof text - 1, log);
      why += n ? ", saying: " + std::string(text, n) : std::string(", saying nothing");
      std::fclose(log);
    }
    why += ")";
  }
  error_ = "openbox did not start" + why;
}

bool xdotool(const std::string& arguments) {
  return command_output("xdotool " + arguments + " >/dev/null 2>&1 && echo ok") == "ok";
}

}  // namespace pavix::e2e
