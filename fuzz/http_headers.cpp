// The `headers` text of http-fetch, sent to a loopback server that records
// the request head it receives. Whatever the text, the head on the wire must
// be well formed and carry the page's headers and nothing the page did not
// ask for: each valid page header exactly once with its value, the client's
// defaults only where the page set none, no line a value smuggled in. A text
// that is not an object of strings adds no headers and is no failure; a name
// or value that cannot be sent fails the call before anything is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/http.hpp"
#include "fuzz_check.hpp"

using nlohmann::json;
using pavix::fuzz::require;

namespace {

// Answers every connection with an empty 200 after reading its head.
class HeadRecorder {
 public:
  HeadRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      pavix::fuzz::broken("cannot start the loopback server");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/h"; }

  // Heads received so far.
  std::vector<std::string> heads() {
    std::lock_guard guard(lock_);
    return heads_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    heads_.clear();
  }

 private:
  void serve() {
    for (;;) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard guard(lock_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(peer, kAnswer.data(), kAnswer.size());
      ::close(peer);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<std::string> heads_;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool token(std::string_view text) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// The page's headers by lower-case name, as the text asks for them; nothing
// when the text is not an object of strings.
std::map<std::string, std::string> page_headers(const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (const auto& item : value.items()) {
    if (!item.value().is_string()) return {};
    out[lowered(item.key())] = item.value().get<std::string>();
  }
  return out;
}

bool sendable(const std::map<std::string, std::string>& headers) {
  return std::all_of(headers.begin(), headers.end(), [](const auto& h) {
    return token(h.first) && h.second.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  });
}

// The header lines of a head, after its request line, by lower-case name.
std::multimap<std::string, std::string> head_lines(const std::string& head) {
  std::multimap<std::string, std::string> out;
  std::size_t at = head.find("\r\n");
  require(head.starts_with("GET /h HTTP/1.1") && at == 15, "the request line is sent as made", head);
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(start, at - start);
    const std::size_t colon = line.find(':');
    require(colon != std::string_view::npos && token(line.substr(0, colon)),
            "every header line is a name and a value", head);
    out.emplace(lowered(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  return out;
}

void require_head(const std::string& head, const std::map<std::string, std::string>& page) {
  const auto lines = head_lines(head);
  for (const auto& [name, value] : page) {
    const auto count = lines.count(name);
    if (trimmed(value).empty()) {
      // A blank value may be sent empty or not at all, never as anything else.
      require(count == 0 || (count == 1 && lines.find(name)->second.empty()),
              "a blank page header is sent empty or not at all", head);
    } else {
      require(count == 1 && lines.find(name)->second == trimmed(value),
              "a page header is sent once with its value", head);
    }
  }
  constexpr std::string_view kDefaults[] = {"host", "user-agent", "accept", "accept-encoding"};
  for (const auto& [name, value] : lines) {
    const bool is_default =
        std::find(std::begin(kDefaults), std::end(kDefaults), name) != std::end(kDefaults);
    require(page.count(name) == 1 || is_default, "only page headers and the defaults are sent",
            head);
    require(lines.count(name) == 1, "no header is sent twice", head);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static HeadRecorder server;
  const std::string text(pavix::fuzz::as_text(data, size));
  server.clear();
  const pavix::HttpFetchDone done = pavix::http_fetch("1", server.url(), "GET", text, "");
  const auto heads = server.heads();
  const auto page = page_headers(text);

  if (!sendable(page)) {
    require(done.error && done.error->starts_with(server.url() + ": Bad Header: "),
            "a header that cannot be sent fails the call", done.error.value_or("no error"));
    require(heads.empty(), "a failed call sends nothing");
    return 0;
  }
  require(!done.error, "a sendable header text never fails the call", done.error.value_or(""));
  require(done.status == 200 && heads.size() == 1, "the request reaches the server once");
  require_head(heads[0], page);
  return 0;
}
