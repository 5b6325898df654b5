#include "webview/intake.hpp"

#include "base/diagnostics.hpp"
#include "base/posix_io.hpp"
#include "webview/local_content.hpp"

namespace pavix {

namespace {

constexpr std::string_view kMessagePageUrl = "about:blank";

bool is_action(const nlohmann::json& v) { return v.is_object() && v.contains("_action"); }

bool is_resize(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("_resize");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool sender_accepted(const AcceptedSenders& senders, std::string_view sender_url, bool top_frame) {
  switch (senders.mode) {
    case AcceptedSenders::Mode::Template:
      // A link to "#…" keeps the page and only adds a fragment.
      return top_frame && without_fragment(sender_url) == kMessagePageUrl;
    case AcceptedSenders::Mode::Folder:
      return sender_url.starts_with(kLocalSchemePrefix);
    case AcceptedSenders::Mode::Url:
      return !senders.origin.empty() && senders.origin_of &&
             senders.origin_of(std::string(sender_url)) == senders.origin;
  }
  return false;
}

std::string reply_guard(const AcceptedSenders& senders) {
  switch (senders.mode) {
    case AcceptedSenders::Mode::Template:
      return "if(window===window.top&&location.href.split('#')[0]==='about:blank')";
    case AcceptedSenders::Mode::Folder:
      return "if(location.origin==='" + std::string(kLocalOrigin) + "')";
    case AcceptedSenders::Mode::Url: {
      // The origin is host text from the caller; keep it inside the literal.
      std::string quoted;
      for (char c : senders.origin) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
      }
      return "if(location.origin==='" + quoted + "')";
    }
  }
  return {};
}

namespace {

// Page actions and size reports; false for anything else, which may be a
// result. The parsed value lives only here: a large result message is then
// never held twice.
bool take_action_or_resize(Intake& intake, const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return false;
  if (is_action(value)) {
    if (intake.service) {
      // Strings from the page are valid UTF-8; replace rather than throw
      // should one ever not be.
      const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      (intake.write_stdout_line ? intake.write_stdout_line : pavix::write_stdout_line)(line);
      return true;
    }
    diag("IPC action message detected");
    intake.pending->push(std::move(value));
    return true;
  }
  if (is_resize(value)) {
    diag("IPC resize message detected");
    intake.pending->push(std::move(value));  // the loop decides whether to follow it
    return true;
  }
  return false;
}

}  // namespace

void Intake::handle_page_message(const std::string& text, std::string_view sender_url,
                                 bool top_frame) {
  if (!sender_accepted(senders, sender_url, top_frame)) return;
  if (diagnostics_on()) diag("IPC message received: " + text);
  if (take_action_or_resize(*this, text)) return;
  auto parsed = parse_result(text);
  auto* record = std::get_if<MessageBoxResult>(&parsed);
  if (!record) {
    diag("Failed to parse IPC message as MessageBoxResult");
    return;
  }
  if (diagnostics_on()) {
    diag("Button result parsed: " + describe_result(*record) + " - setting result and exiting");
  }
  record->debug = debug_info;
  std::lock_guard guard(result->lock);
  result->value = std::move(*record);
  diag("Result lock acquired and set");
}

}  // namespace pavix
