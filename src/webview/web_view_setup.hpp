#pragma once
// Creates the one web view of the run in its content mode.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/options.hpp"
#include "records/result.hpp"
#include "platform/platform.hpp"
#include "webview/handover.hpp"
#include "webview/page_store.hpp"

namespace pavix {

struct WebViewSetup {
  std::unique_ptr<PlatformWebView> web_view;
  std::string reply_guard;  // see LoopState::reply_guard
  std::shared_ptr<PageStore> store;  // URL and folder mode
};

// Where the web view keeps cookies and local storage across runs.
std::string profile_folder();

// Folder mode's start URL for the `url` option.
std::string folder_start_url(const std::string& url);

Result<WebViewSetup> create_web_view(Platform& platform, PlatformWindow& window,
                             const MessageBoxOptions& options, const std::string& message_page,
                             std::shared_ptr<PendingActions> pending,
                             std::shared_ptr<ResultSlot> result,
                             std::optional<DebugInfo> debug_info);

}  // namespace pavix
