#pragma once
// The JavaScript call that answers the page for each AppEvent. Every reply
// text the page can receive is built here, so the templates live together.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_event.hpp"

namespace pavix {

// The script to evaluate for event, or nullopt for the two shapes that carry
// no outcome (an exchange with neither reply nor error, a connect with
// neither stream id nor error).
std::optional<std::string> reply_script(const AppEvent& event);

// A call's answer as the data its own message reply carries to the page
// (see actions.hpp, answered_by_message_reply): the JSON text [1,id,value]
// settles the call with value, [0,id,error] rejects it, and a fetch that
// ended in an error status adds its response: [0,id,error,response].
// Values are as the reply scripts pass them, except a fetch's response,
// which is the object itself rather than the Base64 of its text.
struct CallAnswer {
  const std::string* callback_id = nullptr;  // into the event
  std::string text;
};

// The answer `event` gives its call, or nullopt for the events that answer
// no call or go to the page in order with the events that follow them.
std::optional<CallAnswer> call_answer(const AppEvent& event);

// The compact JSON text of a fetch's response as the page receives it:
// members body, bodyBase64 (only for a body that is not valid UTF-8),
// headerBytes (Base64 of the values that are not valid UTF-8, only when there
// are some), headers, redirected (only when true), status, statusText, url
// (only when known), in ascending byte order, as are the header names.
// Strings other than the byte fields must be valid UTF-8.
std::string http_response_json(const HttpFetchDone& done);

// Service mode. The caller's lines reach the page in one script per batch:
// append each line to `lines` in order, then evaluate
// service_lines_script(lines, n). The page calls its function for each line
// as the line says (webview/ipc_main.js), once it has had the n answers
// sent before through requests' replies, which WebKit may hand over later
// than a script evaluated after them.
void append_service_line(std::string& lines, std::string_view line);
std::string service_lines_script(std::string_view lines, std::uint64_t answers_before);

// A line that answers a request whose message reply is kept goes back
// through that reply instead, as this text: the tag, then the line. The
// tool's script world hands it to the page's channel script.
inline constexpr std::string_view kServiceAnswerTag = "service\n";
// A part of a held body goes as "part\n<call id>\n<text>" where the text can
// (no NUL, no line feed in the id): the page takes it apart without parsing
// it, which would copy the part once more.
inline constexpr std::string_view kBodyPartTag = "part\n";
std::string service_answer(std::string_view line);

// The JSON text of the value of the line's top-level "_cbid" member (the
// last one, as the page's parser takes it), or nullopt when it has none or
// is no JSON object.
std::optional<std::string_view> service_call_id(std::string_view line);

}  // namespace pavix
