#include "webview/intake.hpp"

#include "base/diagnostics.hpp"
#include "base/flat_json.hpp"
#include "base/json_reader.hpp"
#include "base/posix_io.hpp"
#include "base/text_escape.hpp"
#include "base/unicode_text.hpp"
#include "webview/local_content.hpp"

namespace pavix {

namespace {

constexpr std::string_view kMessagePageUrl = "about:blank";

bool is_action(const nlohmann::json& v) { return v.is_object() && v.contains("_action"); }

// An `_action` that is not a text names no action; the loop passes it by.
bool names_no_action(const nlohmann::json& v) {
  auto it = v.find("_action");
  return it != v.end() && !it->is_string();
}

bool is_resize(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("_resize");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Says why a page's message did nothing, with its start (a message can be
// megabytes; the whole of it is in the "IPC message received" line).
void diag_ignored(std::string_view reason, std::string_view text) {
  if (!diagnostics_on()) return;
  constexpr std::size_t kShownBytes = 200;
  const std::string_view shown = utf8_prefix(text, kShownBytes);
  std::string line = "Page message ignored (";
  append_diagnostic_text(line, reason);
  line += "): ";
  append_diagnostic_text(line, shown);
  if (shown.size() < text.size()) line += "...";
  diag(line);
}

}  // namespace

bool sender_accepted(const AcceptedSenders& senders, std::string_view sender_url, bool top_frame) {
  // A frame is never heard, whatever its origin: a foreign page could frame
  // the content pavix loaded and make it post what the foreign page wants.
  if (!top_frame) return false;
  switch (senders.mode) {
    case AcceptedSenders::Mode::Template:
      // A link to "#…" keeps the page and only adds a fragment.
      return without_fragment(sender_url) == kMessagePageUrl;
    case AcceptedSenders::Mode::Folder:
      return sender_url.starts_with(kLocalSchemePrefix);
    case AcceptedSenders::Mode::Url:
      return !senders.origin.empty() && senders.origin_of &&
             senders.origin_of(std::string(sender_url)) == senders.origin;
  }
  return false;
}

std::string listened_document_test(const AcceptedSenders& senders) {
  // Only what a page cannot redefine: window, window.top and the members of
  // location are unforgeable, and === and + on strings call nothing.
  constexpr std::string_view kTop = "window===window.top&&";
  switch (senders.mode) {
    case AcceptedSenders::Mode::Template:
      return std::string(kTop) + "location.href==='about:blank'+location.hash";
    case AcceptedSenders::Mode::Folder:
      return std::string(kTop) + "location.origin==='" + std::string(kLocalOrigin) + "'";
    case AcceptedSenders::Mode::Url:
      // The origin is host text from the caller; keep it inside the literal.
      return std::string(kTop) + "location.origin==='" + escape_text(senders.origin) + "'";
  }
  return "false";
}

std::string reply_guard(const AcceptedSenders& senders) {
  return "if(" + listened_document_test(senders) + ")";
}

namespace {

// Whether a JSON text opens more than `limit` containers inside each other.
// Exact for valid JSON; an invalid text is refused by the parser anyway.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The page's value, or discarded when it is not JSON or nests deeper than
// the tool reads anywhere: a value too deep to be written out again (the
// service line) must not be taken in at all. A call's message is nearly
// always flat and read at once; otherwise the depth is looked at first, in
// one pass over the text: cheaper than the parser's callback on every value
// of every message.
nlohmann::json parse_page_value(const std::string& text) {
  if (auto flat = read_flat_object(text)) return std::move(*flat);
  if (nests_deeper_than(text, kMaxJsonDepth)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

// A service request's reply is kept for the caller's answer when it names
// its call with an id the page's own test takes as set: only such a line
// answers a call.
void keep_service_reply(Intake& intake, const nlohmann::json& request,
                        std::unique_ptr<MessageReply>& reply) {
  if (!reply || !intake.pending) return;
  auto id = request.find("_cbid");
  if (id == request.end()) return;
  const bool set = (id->is_string() && !id->get_ref<const std::string&>().empty()) ||
                   (id->is_number() && id->get<double>() != 0) ||
                   (id->is_boolean() && id->get<bool>());
  if (!set) return;
  // The caller names the call as the line showed it: in the same JSON text.
  intake.pending->keep_service_reply(
      id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::move(reply));
}

// Page actions and size reports; false for anything else, which may be a
// result. The parsed value lives only here: a large result message is then
// never held twice.
bool take_action_or_resize(Intake& intake, const std::string& text,
                           std::unique_ptr<MessageReply>& reply) {
  auto value = parse_page_value(text);
  if (value.is_discarded()) return false;
  if (is_action(value)) {
    // Kept here, whatever the mode: the caller of a service never sees them.
    if (intake.store && intake.store->take_message(value)) return true;
    if (intake.service) {
      // Strings from the page are valid UTF-8; replace rather than throw
      // should one ever not be.
      const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      (intake.write_stdout_line ? intake.write_stdout_line : pavix::write_stdout_line)(line);
      keep_service_reply(intake, value, reply);
      return true;
    }
    diag("IPC action message detected");
    if (names_no_action(value)) diag_ignored("its _action is not a text", text);
    intake.pending->push(std::move(value), std::move(reply));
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
                                 bool top_frame, std::unique_ptr<MessageReply> reply) {
  if (!sender_accepted(senders, sender_url, top_frame)) return;
  if (diagnostics_on()) diag("IPC message received: " + diagnostic_text(text));
  if (take_action_or_resize(*this, text, reply)) return;
  auto record = parse_result(text);
  if (!record) {
    diag("Failed to parse IPC message as MessageBoxResult");
    diag_ignored("not a result: " + record.error() +
                     "; a result needs a text button, an action a text _action",
                 text);
    return;
  }
  if (diagnostics_on()) {
    diag("Button result parsed: " + diagnostic_text(describe_result(*record)) +
         " - setting result and exiting");
  }
  record->debug = debug_info;
  std::lock_guard guard(result->lock);
  result->value = std::move(*record);
  diag("Result lock acquired and set");
}

}  // namespace pavix
