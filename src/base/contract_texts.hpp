#pragma once
// The fixed names and texts the world outside pavix relies on: callers'
// scripts match these standard-error lines and fatal reports, and pages (and
// the page API in src/page/page_api/, which defines the reply functions)
// are called by these names. They are relied on as they are and must not
// change: not their spelling, not their spacing, not their punctuation. A
// line that needs different words is a new line beside the old one.
#include <string>
#include <string_view>

namespace pavix::contract {

// The page API's reply functions, called by the scripts that answer a call
// or deliver a stream's or a listener's event.
inline constexpr std::string_view kResolve = "window._nuvapiResolve";
inline constexpr std::string_view kReject = "window._nuvapiReject";
inline constexpr std::string_view kUdpReceive = "window._nuvapiUdpReceive";
inline constexpr std::string_view kTcpData = "window._nuvapiTcpData";
inline constexpr std::string_view kTcpClose = "window._nuvapiTcpClose";
inline constexpr std::string_view kTcpError = "window._nuvapiTcpError";

// The functions a service-mode page defines itself, under their older names.
inline constexpr std::string_view kServiceResolve = "window._brondapiResolve";
inline constexpr std::string_view kServiceReject = "window._brondapiReject";
inline constexpr std::string_view kServiceEvent = "window._brondapiEvent";

// Fatal reports at start-up: "<report>: <why>", then the exit status 101.
inline constexpr std::string_view kReadStdinFailed = "Failed to read stdin";
inline constexpr std::string_view kParseInputFailed = "Failed to parse JSON input";
inline constexpr std::string_view kCreateWindowFailed = "Failed to create window";
inline constexpr std::string_view kCreateWebViewFailed = "Failed to create webview";

// Standard-error lines written whether or not diagnostics are on; each is
// followed by the text the comment names.
inline constexpr std::string_view kLoadIconFailed = "Failed to load icon ";  // <path>: <error>
inline constexpr std::string_view kCreateIconFailed = "Failed to create icon from ";  // <path>: <error>
inline constexpr std::string_view kReceivedAction = "DEBUG: Received IPC action: ";   // <action>
inline constexpr std::string_view kUnknownAction = "DEBUG: Unknown action: ";         // <action>
inline constexpr std::string_view kTestActionReceived =
    "DEBUG: Test IPC message received successfully!";
inline constexpr std::string_view kShowAboutFailed = "Failed to show about dialog: ";  // <error>
inline constexpr std::string_view kSetZoomFailed = "Failed to set zoom: ";             // <error>

// "Warning: Screen <n> not found, using primary monitor"
inline std::string screen_not_found_line(int screen) {
  return "Warning: Screen " + std::to_string(screen) + " not found, using primary monitor";
}

// A failure that escaped a page action's dispatch; `action` is shown as
// outside text already made safe for standard error.
inline std::string panicked_line(std::string_view shown_action) {
  return "Window operation '" + std::string(shown_action) + "' panicked: Any { .. }";
}

}  // namespace pavix::contract
