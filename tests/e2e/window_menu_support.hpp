#pragma once
// A display of their own for the window-menu tests. Window managers keep
// Alt+Space for their own window menu (openbox's stock rc does), so on the
// shared test display, or a desktop, the key would never reach pavix. Here a
// private Xvfb runs openbox with tests/fixtures/openbox-rc.xml, which binds
// no keys, and the keys are real ones typed by xdotool.
#include <sys/types.h>

#include <optional>
#include <string>

namespace pavix::e2e {

// Starts Xvfb and openbox, and points this process's DISPLAY at them (so
// pavix processes started afterwards and the X tools use them) until it goes.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Empty once both run and openbox manages the screen; otherwise what failed.
  const std::string& error() const { return error_; }

 private:
  void start_server();
  void start_window_manager();

  pid_t server_ = -1;
  pid_t window_manager_ = -1;
  std::optional<std::string> outer_display_;
  std::string error_;
};

// Runs `xdotool` with `arguments` on the current display; false when it fails.
bool xdotool(const std::string& arguments);

}  // namespace pavix::e2e
