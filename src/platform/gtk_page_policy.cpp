// Where pages may go, and what they say on their console.
//
// The window shows one piece of content (the message page, the origin of
// `url`, the content folder). A link or a redirect that would replace it by
// another site, and every new window, goes to the user's default browser
// instead, so the window keeps the content that can answer its caller.
//
// Starting a program is the user's call, not the page's: only what a click
// or a key press started goes to the browser (a link followed, a window
// opened by a click's handler), once per press and a few times a minute
// (HandOffBudget). A script's own navigation away (a timer, a frame setting
// top.location) is refused and the content stays.
#include <algorithm>
#include <string>

#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"
#include "platform/gtk_internal.hpp"

namespace pavix::gtk_backend {

namespace {

std::string scheme_of(const char* uri) {
  if (!uri) return {};
  GCharPtr scheme(g_uri_parse_scheme(uri));
  if (!scheme) return {};
  std::string lower(scheme.get());
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower;
}

void on_browser_launched(GObject*, GAsyncResult* result, gpointer data) {
  GCharPtr uri(static_cast<gchar*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    write_error_line("Warning: could not open " + diagnostic_text(uri.get()) +
                     " in the default browser: " + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
}

}  // namespace

void GtkWebViewImpl::open_in_browser(const char* uri, bool user_started) {
  const std::string scheme = scheme_of(uri);
  const auto& allowed = config_.browser_schemes;
  std::optional<std::string_view> refusal;
  if (scheme.empty() || std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
    refusal = "not an address the browser is given";
  } else if (!user_started) {
    refusal = "not started by a click or key press";
  } else {
    refusal = hand_offs_.spend(HandOffBudget::Clock::now());
  }
  if (refusal) {
    diag("Not opened in the default browser (" + std::string(*refusal) +
         "): " + diagnostic_text(uri ? uri : ""));
    return;
  }
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, &on_browser_launched,
                                          g_strdup(uri));
}

bool GtkWebViewImpl::take_followed_link() {
  // Long enough for a slow redirect, too short for a later script of the
  // same page to pass as the user's.
  constexpr auto kLinkLasts = std::chrono::seconds(10);
  const bool recent =
      followed_link_at_ && HandOffBudget::Clock::now() - *followed_link_at_ < kLinkLasts;
  followed_link_at_.reset();
  return recent;
}

// Only presses count: a script can neither make nor replay them.
gboolean GtkWebViewImpl::on_user_input(GtkWidget*, GdkEvent* event, gpointer data) {
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS ||
      event->type == GDK_TOUCH_BEGIN) {
    static_cast<GtkWebViewImpl*>(data)->hand_offs_.note_input();
  }
  return FALSE;
}

bool GtkWebViewImpl::shows_own_document() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return !config_.is_own_document || (uri && config_.is_own_document(uri));
}

void GtkWebViewImpl::connect_page_policy() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebViewImpl::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebViewImpl::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebViewImpl::on_load_failed), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebViewImpl::on_create), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWebViewImpl::on_user_input), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkWebViewImpl::on_user_input), this);
  g_signal_connect(view_, "touch-event", G_CALLBACK(&GtkWebViewImpl::on_user_input), this);
}

// window.open asks for a new view here: its address goes to the browser, and
// the page gets no window (window.open returns null).
GtkWidget* GtkWebViewImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  self->open_in_browser(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                        webkit_navigation_action_is_user_gesture(action));
  return nullptr;
}

namespace {

// A link or a form the user followed; WebKit tells it from a script's
// navigation, and from a click the page only simulated.
bool followed_by_user(WebKitNavigationAction* action) {
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  return webkit_navigation_action_is_user_gesture(action) &&
         (type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
          type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED);
}

}  // namespace

bool GtkWebViewImpl::leaves_content(const char* uri) const {
  if (!committed_ || !config_.is_own_document) return false;
  if (!uri) return true;
  const std::string target(uri);
  return !config_.is_own_document(target) && !(config_.may_visit && config_.may_visit(target));
}

// The top-level document's answer is where a navigation is known to lead
// away: the old document is still there, and stays; the address goes to the
// browser only when a link the user followed led there. New windows
// (target=_blank, window.open) go to the browser when a press opened them.
// WebKit does not say which frame started a navigation or a new window, so a
// press inside a frame counts as the user's too. Navigations to a scheme the
// web view cannot show (mailto:, tel:, …) never reach it; one a press
// started goes to the browser when its scheme may.
gboolean GtkWebViewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!self->leaves_content(uri)) return FALSE;
    self->open_in_browser(uri, self->take_followed_link());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    self->open_in_browser(uri, webkit_navigation_action_is_user_gesture(action));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A link the user followed away is sent on before any request is made:
  // refusing it at its answer would also stop the page's own loads under way.
  // (A followed link in a frame goes the same way.)
  const bool followed = followed_by_user(action);
  if (followed && webkit_navigation_action_get_navigation_type(action) ==
                      WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && self->leaves_content(uri)) {
    self->open_in_browser(uri, true);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (followed) self->followed_link_at_ = HandOffBudget::Clock::now();
  const std::string scheme = scheme_of(uri);
  static constexpr const char* kShown[] = {"http", "https", "pavix", "about", "data", "blob", "file"};
  if (std::find(std::begin(kShown), std::end(kShown), scheme) != std::end(kShown)) {
    // The first document starts with the values read as the view was built.
    if (self->committed_ &&
        (!self->config_.is_own_document || (uri && self->config_.is_own_document(uri)))) {
      self->refresh_document_start_scripts();
    }
    return FALSE;
  }
  self->open_in_browser(uri, webkit_navigation_action_is_user_gesture(action));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Only the top-level document's loads come here. The start URL's own
// redirects are followed: before its first document there is no content to
// keep. A committed document ends the followed link's claim: a later
// navigation away is that document's own.
void GtkWebViewImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkWebViewImpl*>(data);
  self->committed_ = true;
  self->followed_link_at_.reset();
  self->platform_.deliver(DocumentStarted{});
  const char* uri = webkit_web_view_get_uri(view);
  if (self->config_.document_committed &&
      (!self->config_.is_own_document || (uri && self->config_.is_own_document(uri)))) {
    self->config_.document_committed();
  }
}

// A link away that got no answer at all (nothing listening, no such host)
// still goes to the browser, and the web view's error page does not replace
// the content. Its own refusal above (an interrupted load) is not opened twice.
gboolean GtkWebViewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                        gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (!self->leaves_content(uri)) return FALSE;
  const bool refused_here = g_error_matches(error, WEBKIT_POLICY_ERROR,
                                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!refused_here) self->open_in_browser(uri, self->take_followed_link());
  return TRUE;
}

void GtkWebViewImpl::on_console(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value) || !self->config_.console_handler) return;
  GCharPtr text(jsc_value_to_string(value));
  self->config_.console_handler(text.get());
}

}  // namespace pavix::gtk_backend
