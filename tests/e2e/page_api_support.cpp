#include "page_api_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.hpp"

namespace pavix::e2e {

namespace {

// How long GET /next holds a request open when no command is queued.
constexpr auto kLongPoll = 2s;
// How long a connection may take to send its request.
constexpr int kReadTimeoutMs = 10000;

// Sets `fd` to -1 so that a second call does not close a number the system may have reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Loops because `send` may write only part of the data; `MSG_NOSIGNAL` makes a closed peer return
// an error instead of raising SIGPIPE.
bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads more of the request; false on end, error or time-out.
bool read_more(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kReadTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  // A result of 0 is a time-out and -1 an error; both end the request.
  if (ready != 1) return false;
  char buffer[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  // Zero bytes means the peer closed before the request was complete.
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

// The client gave up on its request (the page went away).
bool peer_gone(int fd) {
  // A zero time-out makes this a check without waiting.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string response(int status, const std::string& type, const std::string& body) {
  // Every status other than 200 and 204 gets "Not Found", so only those three statuses read
  // correctly.
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  // An empty type leaves the header out, as for the 204 replies.
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) +
          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  return head + body;
}

// Only the stored key is lowercased, so `name` must be passed in lowercase. For example,
// "Content-Length:  12\r" gives key "content-length", and trimming leading spaces and the trailing
// "\r" yields "12". A missing header or an empty value gives "".
std::string header_value(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != name) continue;
    const auto start = line.find_first_not_of(' ', colon + 1);
    const auto stop = line.find_last_not_of("\r ");
    if (start == std::string::npos || stop < start) return {};
    return line.substr(start, stop - start + 1);
  }
  return {};
}

// JSON string encoding yields a quoted, escaped literal that is also a valid JavaScript string.
std::string js_string(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

// The address keeps port 0, so the kernel picks a free port and `getsockname` reads back which
// one.
PageServer::PageServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the page server could not start");
  }
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, once every descriptor it polls exists.
  acceptor_ = std::thread([this] { serve(); });
}

// `stopping_` ends each `wait_for_command` loop and the pipe byte wakes `serve`. The acceptor is
// joined before `connections_` is walked because `serve` appends to that vector without a lock.
PageServer::~PageServer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close_fd(listener_);
  close_fd(stop_pipe_[0]);
  close_fd(stop_pipe_[1]);
}

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PageServer::page(const std::string& path, std::string html) {
  std::lock_guard guard(lock_);
  pages_[path] = std::move(html);
}

void PageServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe wins over a pending connection, so no thread is started once stopping.
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Every connection thread is kept until the destructor joins it.
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

// Reads until the blank line, treats whatever came after it as the start of the body, then reads
// on until the body reaches Content-Length. For example, length 5 with 2 body bytes already read
// means reading until 5 are held.
void PageServer::answer(int fd) {
  std::string data;
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, data)) {
      ::close(fd);
      return;
    }
  }
  const std::string head = data.substr(0, end);
  Request request;
  std::istringstream first_line(head.substr(0, head.find("\r\n")));
  std::string target;
  first_line >> request.method >> target;
  const auto question = target.find('?');
  // With no '?', `substr` to npos keeps the whole target. "/report?id=7" gives path "/report" and
  // query "id=7".
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.body = data.substr(end + 4);
  const std::string length_text = header_value(head, "content-length");
  const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  while (request.body.size() < length) {
    if (!read_more(fd, request.body)) {
      ::close(fd);
      return;
    }
  }
  std::string reply = respond(fd, request);
  if (!reply.empty()) send_all(fd, reply);
  ::close(fd);
}

std::string PageServer::respond(int fd, const Request& request) {
  if (request.path == "/redirect") {
    return "HTTP/1.1 302 Found\r\nLocation: " + request.query +
           "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  }
  if (request.path == "/next") {
    // This ties up the connection's thread for up to `kLongPoll`; a 204 tells the driver to ask
    // again.
    std::string command = wait_for_command(fd);
    return command.empty() ? response(204, "", "") : response(200, "text/plain", command);
  }
  if (request.path == "/report" && request.query.starts_with("id=")) {
    {
      std::lock_guard guard(lock_);
      // The number after "id=" keys the report, so "id=12" stores under 12; `notify_all` then
      // wakes `eval`.
      reports_[std::stoi(request.query.substr(3))] = request.body;
    }
    changed_.notify_all();
    return response(204, "", "");
  }
  // Any other path, including `/report` without an "id=" query, is looked up as a page, and the
  // query is ignored.
  std::lock_guard guard(lock_);
  auto it = pages_.find(request.path);
  if (it == pages_.end()) return response(404, "text/plain", "no such page");
  return response(200, "text/html; charset=utf-8", it->second);
}

std::string PageServer::wait_for_command(int fd) {
  const auto end = std::chrono::steady_clock::now() + kLongPoll;
  std::unique_lock guard(lock_);
  // The 50 ms wait bounds each pass, so the deadline and the peer are rechecked even without a
  // notification.
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    // A command handed to a document that has gone would be lost.
    if (peer_gone(fd)) return {};
    if (!commands_.empty()) {
      auto [id, code] = std::move(commands_.front());
      commands_.pop_front();
      // For example, id 3 with code "return 1;" is sent as "3\nreturn 1;".
      return std::to_string(id) + "\n" + code;
    }
    changed_.wait_for(guard, 50ms);
  }
  return {};
}

nlohmann::json PageServer::eval(const std::string& code, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // Incremented under the lock, so each command gets its own id.
  const int id = ++last_id_;
  commands_.emplace_back(id, code);
  changed_.notify_all();
  // The predicate form ignores wake-ups meant for other ids and spurious ones.
  if (!changed_.wait_for(guard, limit, [&] { return reports_.count(id) > 0; })) {
    throw std::runtime_error("the page did not answer: " + code);
  }
  // Passing `false` makes bad JSON come back discarded instead of throwing.
  auto outcome = nlohmann::json::parse(reports_[id], nullptr, false);
  if (outcome.is_discarded() || !outcome.is_object()) {
    throw std::runtime_error("unreadable answer: " + reports_[id]);
  }
  if (outcome.contains("error")) {
    throw std::runtime_error("the page failed: " + outcome["error"].dump() + " in: " + code);
  }
  return outcome.value("value", nlohmann::json());
}

// Stores `code` as a function; the driver calls it only after posting this command's report, and
// then stops fetching commands.
void PageServer::eval_last(const std::string& code) {
  eval("window.__pavixTestAfter = () => { " + code + " };");
}

void PageServer::navigate(const std::string& url) { eval_last("location.href = " + js_string(url) + ";"); }

void PageServer::reload() { eval_last("location.reload();"); }

std::string driven_page(const std::string& title, const std::string& body) {
  // The driver keeps one request to /next open; each command is the body of
  // an async function; its outcome goes back before the next one is fetched.
  static const char* const kDriver = R"(<script>
(function () {
  var AsyncFunction = (async function () {}).constructor;
  async function pause() { await new Promise(function (r) { setTimeout(r, 100); }); }
  async function drive() {
    for (;;) {
      var reply;
      try { reply = await fetch('/next', { cache: 'no-store' }); } catch (e) { await pause(); continue; }
      if (reply.status !== 200) continue;
      var text = await reply.text();
      var cut = text.indexOf('\n');
      var id = text.slice(0, cut), outcome;
      try {
        var value = await new AsyncFunction(text.slice(cut + 1))();
        outcome = { value: value === undefined ? null : value };
      } catch (e) {
        outcome = { error: String(e && e.message || e) };
      }
      var after = window.__pavixTestAfter;
      window.__pavixTestAfter = null;
      try {
        await fetch('/report?id=' + id, { method: 'POST', body: JSON.stringify(outcome) });
      } catch (e) {}
      if (after) { after(); return; }
    }
  }
  drive();
})();
</script>)";
  // The title is inserted as given, without escaping, and the driver comes before `body` in the
  // body element.
  std::string html = "<!doctype html><html><head>";
  if (!title.empty()) html += "<title>" + title + "</title>";
  return html + "</head><body>" + kDriver + body + "</body></html>";
}

// ------------------------------------------------------------------ X reads

namespace {

// Every output line is checked for every label and the last match wins. A field never found stays
// 0, as it does when xwininfo fails and prints nothing.
XWindow::Rect xwininfo_rect(const std::string& which) {
  std::istringstream info(command_output("xwininfo " + which + " 2>/dev/null"));
  XWindow::Rect r;
  std::string line;
  auto number_after = [&](const std::string& label, int& into) {
    auto at = line.find(label);
    if (at != std::string::npos) into = std::stoi(line.substr(at + label.size()));
  };
  while (std::getline(info, line)) {
    number_after("Absolute upper-left X:", r.x);
    number_after("Absolute upper-left Y:", r.y);
    number_after("Width:", r.width);
    number_after("Height:", r.height);
  }
  return r;
}

}  // namespace

XWindow::Rect XWindow::client() const { return xwininfo_rect("-id " + id); }

XWindow::Rect root_rect() { return xwininfo_rect("-root"); }

XWindow::Rect XWindow::frame() const {
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
  std::string text = command_output("xprop -id " + id + " _NET_FRAME_EXTENTS 2>/dev/null");
  int left = 0, right = 0, top = 0, bottom = 0;
  auto eq = text.find('=');
  if (eq != std::string::npos) {
    // If the property is absent, the extents stay 0 and the frame equals the client area.
    std::sscanf(text.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
  }
  Rect c = client();
  // For example, client 100,80 500x300 with extents 2,2,30,2 gives frame 98,50 504x332.
  return {c.x - left, c.y - top, c.width + left + right, c.height + top + bottom};
}

std::string XWindow::name() const { return command_output("xdotool getwindowname " + id); }

std::vector<std::string> XWindow::states() const {
  std::string text = command_output("xprop -id " + id + " _NET_WM_STATE 2>/dev/null");
  std::vector<std::string> states;
  const std::string prefix = "_NET_WM_STATE_";
  // The property's own label, "_NET_WM_STATE(ATOM)", lacks the trailing underscore and is skipped.
  // For example, "= _NET_WM_STATE_ABOVE, _NET_WM_STATE_HIDDEN" yields {"ABOVE", "HIDDEN"}.
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    at += prefix.size();
    auto end = text.find_first_of(", \n", at);
    states.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return states;
}

// Runs xprop again on every call.
bool XWindow::has_state(const std::string& state) const {
  for (const auto& s : states()) {
    if (s == state) return true;
  }
  return false;
}

// X geometry form, for example "500x300+100+80".
std::string describe(const XWindow::Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
         "+" + std::to_string(r.y);
}

namespace fs = std::filesystem;

BrowserStandIn::BrowserStandIn() {
  const fs::path log = data_.path() / "opened.txt";
  // The script appends its first argument as one line to opened.txt, whose path is single-quoted
  // in the script.
  const fs::path script = data_.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                        log.string() + "'\n");
  // Replaces the permissions with owner read, write and execute, so the script can be run.
  fs::permissions(script, fs::perms::owner_all);
  data_.write("applications/pavix-test-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                  "x-scheme-handler/mailto;\nNoDisplay=true\n");
  const std::string defaults =
      "[Default Applications]\n"
      "x-scheme-handler/http=pavix-test-browser.desktop\n"
      "x-scheme-handler/https=pavix-test-browser.desktop\n"
      "x-scheme-handler/mailto=pavix-test-browser.desktop\n";
  data_.write("applications/mimeapps.list", defaults);
  // The test machine's own settings must not pick a real browser instead.
  config_.write("mimeapps.list", defaults);
}

void BrowserStandIn::apply(RunOptions& options) const {
  options.data_home = data_.path().string();
  options.env["XDG_CONFIG_HOME"] = config_.path().string();
}

// Before anything was opened the file is missing and the list is empty.
std::vector<std::string> BrowserStandIn::opened() const {
  std::vector<std::string> urls;
  std::ifstream log(data_.path() / "opened.txt");
  for (std::string line; std::getline(log, line);) urls.push_back(line);
  return urls;
}

bool BrowserStandIn::received(const std::string& url, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const auto urls = opened();
        return std::find(urls.begin(), urls.end(), url) != urls.end();
      },
      limit);
}

}  // namespace pavix::e2e
