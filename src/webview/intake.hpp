#pragma once
// Sorts what pages post into actions, resize notices and results.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.hpp"
#include "window/slots.hpp"

namespace pavix {

// Which documents the tool listens to.
struct AcceptedSenders {
  enum class Mode { Template, Url, Folder };
  Mode mode = Mode::Template;
  std::string origin;  // URL mode: the origin of `url`, as location.origin spells it
};

// "scheme://host[:port]" with the scheme and host lower-cased and a default
// port left out; "file://" for every file URL (the web view's origin for
// them); empty for any other URL without a host.
std::string url_origin(std::string_view url);

bool sender_accepted(const AcceptedSenders& senders, std::string_view sender_url, bool top_frame);

// Script prefix that runs a reply only in a document the tool listens to.
std::string reply_guard(const AcceptedSenders& senders);

struct Intake {
  std::optional<DebugInfo> debug_info;
  std::shared_ptr<PendingActions> pending;
  std::shared_ptr<ResultSlot> result;
  bool service = false;  // URL and folder mode only: actions go to standard output
  AcceptedSenders senders;
  std::function<void(const std::string& line)> write_stdout_line;  // seam for tests

  void handle_page_message(const std::string& text, std::string_view sender_url, bool top_frame);
};

}  // namespace pavix
