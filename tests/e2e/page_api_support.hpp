#pragma once
// Helpers for the page API tests: a small HTTP server on 127.0.0.1 that serves
// test pages and lets a test drive the page on show, and readers of the real
// window's state through the X tools.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace pavix::e2e {

using namespace std::chrono_literals;

// Serves pages given as text on 127.0.0.1 (a port of its own, so each server
// is an origin of its own), with no caching. Pages made by `driven_page` run
// the commands the test queues, one at a time, and report each outcome:
//   GET  /next         a queued command as "id\ncode", or 204 after a while
//   POST /report?id=N  the JSON outcome of command N
//   GET  /redirect?URL  302 to URL as written
class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }
  // Serves `html` at `path` (the query of a request is not part of its path).
  void page(const std::string& path, std::string html);

  // Runs `code` in the driven page: a JavaScript expression whose value, once
  // awaited, comes back as JSON. Throws std::runtime_error with the page's
  // error message, or when no answer comes within `limit`.
  nlohmann::json eval(const std::string& code, std::chrono::milliseconds limit = 20s);
  // Runs `code` once the page has reported back, for a command that ends the
  // document or the whole run (its report could otherwise be lost with it).
  void eval_last(const std::string& code);
  // Has the driven page navigate to `url` (after answering, so that no
  // command is lost with the old document).
  void navigate(const std::string& url);
  void reload();

 private:
  struct Request {
    std::string method, path, query, body;
  };
  void serve();
  void answer(int fd);
  std::string respond(int fd, const Request& request);
  std::string wait_for_command(int fd);

  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> connections_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::string> pages_;
  std::deque<std::pair<int, std::string>> commands_;
  std::map<int, std::string> reports_;
  int last_id_ = 0;
};

// A page (title, driver script, then `body`) that obeys its PageServer.
std::string driven_page(const std::string& title, const std::string& body = "");

// The real window, read back through the X tools.
struct XWindow {
  std::string id;

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  // The client area (what pavix draws into), in root coordinates.
  Rect client() const;
  // The frame the window manager puts around it, in root coordinates.
  Rect frame() const;
  std::string name() const;
  // _NET_WM_STATE names without the prefix: "FULLSCREEN", "ABOVE", "HIDDEN", ...
  std::vector<std::string> states() const;
  bool has_state(const std::string& state) const;
  bool maximized() const { return has_state("MAXIMIZED_VERT") && has_state("MAXIMIZED_HORZ"); }
};

// The whole screen (the root window).
XWindow::Rect root_rect();

std::string describe(const XWindow::Rect& r);

// The user's default browser as pavix finds it (GIO's default handler for
// http, https and mailto): a desktop entry in a folder of its own that writes
// each address it is given to a file. `env` points a run at it.
class BrowserStandIn {
 public:
  BrowserStandIn();
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;
  // XDG_DATA_HOME (which also keeps the web view's profile) and XDG_CONFIG_HOME.
  void apply(RunOptions& options) const;
  // The addresses it was given, in order.
  std::vector<std::string> opened() const;
  // Waits until it was given `url`.
  bool received(const std::string& url, std::chrono::milliseconds limit = 15s) const;

 private:
  TempDir data_;
  TempDir config_;
};

}  // namespace pavix::e2e
