#include "webview/web_view_setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/diagnostics.hpp"
#include "base/unicode_text.hpp"
#include "page/page_scripts.hpp"
#include "webview/intake.hpp"
#include "webview/local_content.hpp"

namespace pavix {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

AcceptedSenders senders_for(const MessageBoxOptions& options, Platform& platform) {
  AcceptedSenders senders;
  if (!options.url) return senders;
  if (options.contentDir) {
    senders.mode = AcceptedSenders::Mode::Folder;
  } else {
    senders.mode = AcceptedSenders::Mode::Url;
    // As the web view reads `url`: the origin it will report for the page.
    // A page sends every message from the same URL, and parsing it costs
    // more than the rest of a message's intake: the last answer is kept.
    senders.origin_of = [&platform, last_url = std::string(), last_origin = std::string(),
                         known = false](const std::string& url) mutable {
      if (!known || url != last_url) {
        last_origin = platform.web_origin(url);
        last_url = url;
        known = true;
      }
      return last_origin;
    };
    senders.origin = senders.origin_of(*options.url);
  }
  return senders;
}

// The path checks and the diagnostic line happen at once, in request order;
// only the file read is left to the reader.
std::function<SchemeReader(const std::string&, const std::string&)> scheme_handler_for(
    std::string content_dir) {
  return [dir = std::move(content_dir)](const std::string& url,
                                         const std::string& range) -> SchemeReader {
    return [request = prepare_local_content(dir, url, range)]() mutable {
      LocalResponse local = read_local_content(std::move(request));
      return SchemeResponse{local.status, std::move(local.content_type), std::move(local.body),
                            std::move(local.headers)};
    };
  };
}

// One line per message, however many lines the page logged.
void write_console_diagnostic(const std::string& text) {
  std::string line = "Console ";
  line.reserve(line.size() + text.size());
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c != '\r') {
      line += c;
    }
  }
  diag(line);
}

// WebKit's patterns name scheme and host but no port; the page script's own
// first line checks the whole origin.
std::vector<std::string> script_urls_for(const AcceptedSenders& senders) {
  switch (senders.mode) {
    case AcceptedSenders::Mode::Template:
      return {};
    case AcceptedSenders::Mode::Folder:
      return {"pavix://localhost/*"};
    case AcceptedSenders::Mode::Url:
      break;
  }
  const std::string& origin = senders.origin;
  if (origin == "file://") return {"file:///*"};
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string host = origin.substr(scheme_end + 3);
  const auto port = host.rfind(':');
  if (port != std::string::npos && host.find(']', port) == std::string::npos) host.resize(port);
  return {origin.substr(0, scheme_end) + "://" + host + "/*"};
}

// Same host, other port: the allow list lets such a document through, so
// the scripts stop at once there, before they define or run anything.
std::string script_guard_for(const AcceptedSenders& senders) {
  if (senders.mode != AcceptedSenders::Mode::Url) return {};
  return "if(!(" + listened_document_test(senders) +
         "))throw new Error('pavix: not a page of this app');\n";
}

// Nothing when pages loaded from `url` can answer; the text of the fatal
// error otherwise. Only http, https and file pages have an origin of their
// own to hear: a javascript:, data: or about: address has none (the web view
// gives such a document an opaque origin, or its opener's).
std::optional<std::string> unheard_url(const AcceptedSenders& senders, const std::string& url) {
  const std::string& origin = senders.origin;
  // No origin at all: the web view cannot load it, and says so itself.
  if (origin.empty() || origin.starts_with("http://") || origin.starts_with("https://") ||
      origin == "file://") {
    return std::nullopt;
  }
  constexpr std::size_t kShown = 80;
  std::string shown(utf8_prefix(url, kShown));
  if (shown.size() < url.size()) shown += "...";
  return "pavix cannot listen to a page at " + shown + " (use an http, https or file address)";
}

}  // namespace

std::string profile_folder() {
  std::string local = env_or_empty("LOCALAPPDATA");
  if (!local.empty()) return local + "/pavix/webview";
  std::string data = env_or_empty("XDG_DATA_HOME");
  if (data.empty()) data = env_or_empty("HOME") + "/.local/share";
  return data + "/pavix/webview";
}

std::string folder_start_url(const std::string& url) {
  // The query and the fragment go with the page ("slides.html?print-pdf"),
  // whatever the path before them looks like.
  const std::size_t path_end = std::min(url.find_first_of("?#"), url.size());
  std::string_view path = std::string_view(url).substr(0, path_end);
  const std::string_view rest = std::string_view(url).substr(path_end);
  if (path.find("://") != std::string_view::npos) {
    path = path.substr(path.rfind('/') + 1);
  } else {
    // "/index.html" names the folder's own root, as it would on a web server.
    while (path.starts_with('/')) path.remove_prefix(1);
  }
  return std::string(kLocalSchemePrefix) + std::string(path) + std::string(rest);
}

WebViewSetup create_web_view(Platform& platform, PlatformWindow& window,
                             const MessageBoxOptions& options, const std::string& message_page,
                             std::shared_ptr<PendingActions> pending,
                             std::shared_ptr<ResultSlot> result,
                             std::optional<DebugInfo> debug_info) {
  auto intake = std::make_shared<Intake>();
  intake->debug_info = std::move(debug_info);
  intake->pending = std::move(pending);
  intake->result = std::move(result);
  intake->senders = senders_for(options, platform);
  intake->service = options.service && options.url.has_value();

  WebViewSetup setup;
  if (options.url && !options.contentDir) {
    if (auto error = unheard_url(intake->senders, *options.url)) {
      setup.error = std::move(*error);
      return setup;
    }
  }
  if (options.url && options.contentDir) {
    if (auto error = content_dir_problem(*options.contentDir)) {
      setup.error = std::move(*error);
      return setup;
    }
  }

  WebViewConfig config;
  config.profile_dir = profile_folder();
  config.script_urls = script_urls_for(intake->senders);
  config.script_guard = script_guard_for(intake->senders);
  if (!options.url) {
    config.document_html = message_page;
  } else {
    config.page_script = build_page_script(options);
    if (options.contentDir) {
      config.start_url = folder_start_url(*options.url);
      config.scheme_handler = scheme_handler_for(*options.contentDir);
    } else {
      config.start_url = *options.url;
    }
  }
  // The message page makes no calls: nothing to answer.
  config.answers_messages = options.url.has_value();
  config.message_handler = [intake](const std::string& text, const std::string& url, bool top,
                                    std::unique_ptr<MessageReply> reply) {
    intake->handle_page_message(text, url, top, std::move(reply));
  };
  config.is_own_document = [senders = intake->senders](const std::string& url) {
    return sender_accepted(senders, url, true);
  };
  config.browser_schemes = {"http", "https"};
  // A mail link in a message is one more way to answer it.
  if (!options.url) config.browser_schemes.emplace_back("mailto");
  if (diagnostics_on()) config.console_handler = write_console_diagnostic;

  setup.reply_guard = reply_guard(intake->senders);
  setup.web_view = platform.create_web_view(window, std::move(config), setup.error);
  return setup;
}

}  // namespace pavix
