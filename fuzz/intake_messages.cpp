// The message intake on arbitrary page messages and sender URLs.
//
// Input: one flag byte (content mode, service, top frame, debug), the sender
// URL up to the first line feed, then the posted text. Each message must land
// in exactly the place an independent classification says: a page action in
// the pending queue (or, in service mode, as one line of JSON on standard
// output that reads back to the same value), a result in the result slot with
// the tool's own debug information, a size report in the pending queue,
// anything else nowhere. A sender the check turns away changes nothing. The
// reply guard built from the sender's origin must keep that origin inside its
// string literal. The fast read of flat messages gives the parser's value.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flat_json.hpp"
#include "base/json_reader.hpp"
#include "fuzz_check.hpp"
#include "records/result.hpp"
#include "webview/intake.hpp"

using nlohmann::json;
using pavix::AcceptedSenders;
using pavix::fuzz::require;

namespace {

struct Input {
  AcceptedSenders senders;
  bool service = false;
  bool top_frame = false;
  bool debug = false;
  std::string_view sender_url;
  std::string message;
};

// Stands in for the platform's origin function (WebKit's URL parser, not
// linked here): the URL up to its path; nothing without "://" or with a
// control character, which no parsed host keeps.
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string origin = url.substr(0, url.find('/', scheme_end + 3));
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return origin;
}

Input read_input(std::string_view data) {
  Input in;
  const auto flags = data.empty() ? 0u : static_cast<unsigned char>(data.front());
  if (!data.empty()) data.remove_prefix(1);
  switch (flags & 3u) {
    case 0: in.senders.mode = AcceptedSenders::Mode::Template; break;
    case 1: in.senders.mode = AcceptedSenders::Mode::Folder; break;
    default:
      in.senders.mode = AcceptedSenders::Mode::Url;
      in.senders.origin_of = origin_of;
      in.senders.origin = origin_of("http://127.0.0.1:8080/start.html");
      break;
  }
  // As the web view setup does: service mode needs URL or folder content.
  in.service = (flags & 4u) != 0 && in.senders.mode != AcceptedSenders::Mode::Template;
  in.top_frame = (flags & 8u) != 0;
  in.debug = (flags & 16u) != 0;
  const std::size_t feed = data.find('\n');
  in.sender_url = data.substr(0, feed);
  in.message = feed == std::string_view::npos ? std::string() : std::string(data.substr(feed + 1));
  return in;
}

// The text between "'" and "')" must be one string literal: every quote
// escaped, no line break, no backslash left to escape the closing quote.
void require_guard_literal(const std::string& guard) {
  constexpr std::string_view kOpen = "if(window===window.top&&location.origin==='";
  constexpr std::string_view kClose = "')";
  require(guard.starts_with(kOpen) && guard.ends_with(kClose), "the URL guard has its form", guard);
  const std::string_view literal =
      std::string_view(guard).substr(kOpen.size(), guard.size() - kOpen.size() - kClose.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    require(literal[i] != '\n' && literal[i] != '\r', "no line break inside the guard's origin",
            guard);
    require(literal[i] != '\'', "every quote inside the guard's origin is escaped", guard);
    if (literal[i] == '\\') {
      require(i + 1 < literal.size(), "no backslash escapes the guard's closing quote", guard);
      ++i;
    }
  }
}

enum class Kind { Nothing, Action, SizeReport, Result };

// Containers inside containers, the outermost counting 1.
std::size_t nesting(const json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const json& child : *at) todo.push_back({&child, depth + 1});
  }
  return deepest;
}

// The fast path for flat messages must build exactly the parser's value,
// member types included (5 and 5u compare and print alike).
void require_flat_read_exact(const std::string& text, const json& parsed) {
  const auto flat = pavix::read_flat_object(text);
  if (!flat) return;
  require(parsed.is_object() && flat->size() == parsed.size(), "a flat read is the parsed object",
          text);
  for (const auto& [name, member] : parsed.items()) {
    const auto it = flat->find(name);
    require(it != flat->end() && *it == member && it->type() == member.type(),
            "a flat read has each member of the parsed object, of its type", text);
  }
}

Kind classify(const std::string& text, json& value) {
  value = json::parse(text, nullptr, false);
  require_flat_read_exact(text, value);
  // Deeper than the tool reads anywhere: neither an action nor a result.
  if (!value.is_discarded() && nesting(value) > pavix::kMaxJsonDepth) return Kind::Nothing;
  if (!value.is_discarded() && value.is_object()) {
    if (value.contains("_action")) return Kind::Action;
    auto resize = value.find("_resize");
    if (resize != value.end() && resize->is_boolean() && resize->get<bool>()) return Kind::SizeReport;
  }
  return pavix::parse_result(text).ok() ? Kind::Result : Kind::Nothing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = read_input(pavix::fuzz::as_text(data, size));

  const std::string origin = origin_of(std::string(in.sender_url));
  if (!origin.empty()) {
    require_guard_literal(pavix::reply_guard({AcceptedSenders::Mode::Url, origin, nullptr}));
  }

  std::vector<std::string> lines;
  pavix::Intake intake;
  if (in.debug) intake.debug_info = pavix::DebugInfo{"<html>", 600, 400, true};
  intake.pending = std::make_shared<pavix::PendingActions>();
  intake.result = std::make_shared<pavix::ResultSlot>();
  intake.service = in.service;
  intake.senders = in.senders;
  intake.write_stdout_line = [&lines](const std::string& line) { lines.push_back(line); };

  intake.handle_page_message(in.message, in.sender_url, in.top_frame);
  const auto pending = intake.pending->take_all();
  const auto& stored = intake.result->value;

  if (!pavix::sender_accepted(in.senders, in.sender_url, in.top_frame)) {
    require(pending.empty() && lines.empty() && !stored, "a turned-away sender changes nothing");
    return 0;
  }
  json value;
  switch (classify(in.message, value)) {
    case Kind::Action:
      require(!stored, "an action never fills the result slot");
      if (in.service) {
        require(pending.empty() && lines.size() == 1, "in service mode an action is one output line");
        require(lines[0].find('\n') == std::string::npos, "a service line holds no line break",
                lines[0]);
        require(json::parse(lines[0], nullptr, false) == value,
                "a service line reads back to the action", lines[0]);
      } else {
        require(lines.empty() && pending.size() == 1 && pending.front().message == value,
                "an action is queued whole, once");
      }
      break;
    case Kind::SizeReport:
      // Whether to follow it is the loop's choice (autoSize), in every mode.
      require(!stored && lines.empty() && pending.size() == 1 && pending.front().message == value,
              "a size report is queued whole, once");
      break;
    case Kind::Result: {
      require(pending.empty() && lines.empty() && stored.has_value(), "a result fills the slot");
      auto expected = *pavix::parse_result(in.message);
      expected.debug = intake.debug_info;
      require(pavix::result_to_json(*stored) == pavix::result_to_json(expected),
              "the stored result is the page's record with the tool's debug information");
      break;
    }
    case Kind::Nothing:
      require(pending.empty() && lines.empty() && !stored, "other messages change nothing");
      break;
  }
  return 0;
}
