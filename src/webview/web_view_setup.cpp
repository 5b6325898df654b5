#include "webview/web_view_setup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/diagnostics.hpp"
#include "base/posix_io.hpp"
#include "base/text_escape.hpp"
#include "base/unicode_text.hpp"
#include "page/assets.hpp"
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
    std::string content_dir, std::string fallback) {
  return [dir = std::move(content_dir), fallback = std::move(fallback)](
             const std::string& url, const std::string& range) -> SchemeReader {
    return [request = prepare_local_content(dir, url, range, fallback)]() mutable {
      LocalResponse local = read_local_content(std::move(request));
      return SchemeResponse{local.status, std::move(local.content_type), std::move(local.body),
                            std::move(local.headers)};
    };
  };
}

// The `fallback` option as a path inside the folder, or empty. One that
// could name a file elsewhere is left out, with a warning, rather than
// trusted.
std::string fallback_page(const MessageBoxOptions& options) {
  if (!options.fallback) return {};
  const std::string& page = *options.fallback;
  if (!page.empty() && !is_refused_local_path(page)) return page;
  write_error_line("Warning: fallback " + diagnostic_text(page) +
                   " is not a file inside contentDir; missing pages answer 404");
  return {};
}

// The origins `navigationOrigins` lists, as the web view reads them; an
// entry that names no http or https origin is left out with a warning.
std::vector<std::string> visitable_origins(const MessageBoxOptions& options, Platform& platform) {
  std::vector<std::string> origins;
  if (!options.navigationOrigins) return origins;
  for (const std::string& entry : *options.navigationOrigins) {
    std::string origin = platform.web_origin(entry);
    if (origin.starts_with("http://") || origin.starts_with("https://")) {
      origins.push_back(std::move(origin));
    } else {
      write_error_line("Warning: navigationOrigins entry " + diagnostic_text(entry) +
                       " is not an http or https origin; ignored");
    }
  }
  return origins;
}

// One line per message, however many lines the page logged, and nothing in
// it a terminal would take as a command.
void write_console_diagnostic(const std::string& text) {
  diag("Console " + diagnostic_text(text));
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

// The local file a file URL of this machine names, nothing for any other URL.
std::optional<std::string> local_file_of(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, path_start);
  if (!host.empty() && host != "localhost") return std::nullopt;
  // Bytes as they are: a file name need not be UTF-8.
  const std::string_view encoded = rest.substr(path_start);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto hex = [&](std::size_t at) {
      const char c = encoded[at];
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(i + 1) >= 0 && hex(i + 2) >= 0) {
      path += static_cast<char>(hex(i + 1) * 16 + hex(i + 2));
      i += 2;
    } else {
      path += encoded[i];
    }
  }
  return path;
}

// A page file beyond this is not a page (a disk image, a sparse file, a
// log), and the web view would read all of it before showing anything.
constexpr std::uintmax_t kMaxPageFileBytes = 256u << 20;

// The text of the fatal error when `url` names a local file that is not a
// regular file of a sane size (a FIFO would never end, a device neither).
std::optional<std::string> unshowable_file(const std::string& url) {
  const std::optional<std::string> path = local_file_of(url);
  if (!path) return std::nullopt;
  auto checked = check_regular_file(*path, kMaxPageFileBytes);
  if (checked) return std::nullopt;
  return "cannot show the file " + diagnostic_quoted(*path) + ": " + checked.error();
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

Result<WebViewSetup> create_web_view(Platform& platform, PlatformWindow& window,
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

  if (options.url && !options.contentDir) {
    auto error = unheard_url(intake->senders, *options.url);
    if (!error) error = unshowable_file(*options.url);
    if (error) return fail(std::move(*error));
  }
  if (options.url && options.contentDir) {
    if (auto error = content_dir_problem(*options.contentDir)) return fail(std::move(*error));
  }

  WebViewConfig config;
  config.profile_dir = profile_folder();
  config.script_urls = script_urls_for(intake->senders);
  config.script_guard = script_guard_for(intake->senders);
  config.channel_world_script = asset("ipc_isolated.js");
  config.channel_page_script = asset("ipc_main.js");
  if (!options.url) {
    config.document_html = message_page;
  } else {
    config.page_script = build_page_script(options);
    const std::string origin = options.contentDir ? std::string(kLocalOrigin) : intake->senders.origin;
    intake->store = std::make_shared<PageStore>(page_store_path(config.profile_dir), origin);
    config.document_start_scripts = [store = intake->store] { return store->document_scripts(); };
    // The page clears its own copy at the start of the document.
    if (options.reset) config.document_committed = [store = intake->store] { store->clear(); };
    if (options.contentDir) {
      config.start_url = folder_start_url(*options.url);
      config.scheme_handler = scheme_handler_for(*options.contentDir, fallback_page(options));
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
  // Pages of the tool's own content may pass through these sites (a sign-in
  // at an identity provider); they load in the window but stay foreign.
  if (options.url) {
    if (auto origins = visitable_origins(options, platform); !origins.empty()) {
      config.may_visit = [&platform, origins = std::move(origins)](const std::string& url) {
        return std::find(origins.begin(), origins.end(), platform.web_origin(url)) != origins.end();
      };
    }
  }
  config.browser_schemes = {"http", "https"};
  // A mail link in a message is one more way to answer it.
  if (!options.url) config.browser_schemes.emplace_back("mailto");
  if (diagnostics_on()) {
    config.console_handler = write_console_diagnostic;
    config.console_script = asset("console_forward.js");
  }

  auto web_view = platform.create_web_view(window, std::move(config));
  if (!web_view) return fail(std::move(web_view).error());
  return WebViewSetup{std::move(web_view).value(), reply_guard(intake->senders), intake->store};
}

}  // namespace pavix
