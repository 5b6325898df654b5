#pragma once
// Sorts what pages post into actions, resize notices and results.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.hpp"
#include "webview/handover.hpp"
#include "webview/page_store.hpp"

namespace pavix {

// Which documents the tool listens to.
struct AcceptedSenders {
  enum class Mode { Template, Url, Folder };
  Mode mode = Mode::Template;
  std::string origin;  // URL mode: the origin of `url`, as location.origin spells it
  // URL mode: the platform's origin function (Platform::web_origin), which
  // also read `origin` from `url`.
  std::function<std::string(const std::string& url)> origin_of;
};

bool sender_accepted(const AcceptedSenders& senders, std::string_view sender_url, bool top_frame);

// A script condition that holds only in a document the tool listens to (the
// top-level one, of the content it loaded), built from what no page can
// redefine.
std::string listened_document_test(const AcceptedSenders& senders);

// Script prefix that runs a reply only in a document the tool listens to.
std::string reply_guard(const AcceptedSenders& senders);

struct Intake {
  std::optional<DebugInfo> debug_info;
  std::shared_ptr<PendingActions> pending;
  std::shared_ptr<ResultSlot> result;
  bool service = false;  // URL and folder mode only: actions go to standard output
  AcceptedSenders senders;
  std::shared_ptr<PageStore> store;  // URL and folder mode: saveData and its kin
  std::function<void(const std::string& line)> write_stdout_line;  // seam for tests

  // `reply` (may be null) answers the posting document; only actions keep it.
  void handle_page_message(const std::string& text, std::string_view sender_url, bool top_frame,
                           std::unique_ptr<MessageReply> reply = nullptr);
};

}  // namespace pavix
