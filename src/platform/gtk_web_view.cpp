// The web view: profile, page scripts, message channel and script evaluation.
#include "platform/gtk_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"

namespace pavix::gtk_backend {

namespace {

// WebKit's own URL parser decides what it can load and what origin the
// document gets; nullopt for a URL it cannot parse (its origin has no text).
std::optional<std::string> origin_of(const std::string& url) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(url.c_str());
  if (!origin) return std::nullopt;
  GCharPtr text(webkit_security_origin_to_string(origin));
  webkit_security_origin_unref(origin);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

bool one_colour(cairo_surface_t* picture) {
  if (cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  cairo_surface_flush(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int width = cairo_image_surface_get_width(picture);
  const int height = cairo_image_surface_get_height(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  if (!data || width <= 0 || height <= 0) return false;
  const std::string_view first(reinterpret_cast<const char*>(data), 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (std::string_view(reinterpret_cast<const char*>(data + y * stride + x * 4), 4) != first) {
        return false;
      }
    }
  }
  return true;
}

// Whether a frame the view drew shows a page rather than the empty or plain
// frame it may hold before the page has come. A page whose picture is itself
// one colour is shown by any opaque frame.
bool shows_a_page(cairo_surface_t* frame, bool plain_page) {
  cairo_surface_flush(frame);
  const unsigned char* data = cairo_image_surface_get_data(frame);
  if (!data || !one_colour(frame)) return data != nullptr;
  const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(data);
  return plain_page && (pixel >> 24) == 0xff;
}

}  // namespace

std::string GtkPlatform::web_origin(const std::string& url) {
  return origin_of(url).value_or(std::string());
}

// ------------------------------------------------------------------ web view

GtkWebViewImpl::GtkWebViewImpl(GtkPlatform& platform, WebViewConfig config)
    : platform_(platform), config_(std::move(config)) {}

Result<void> GtkWebViewImpl::build(GtkWindowImpl& window) {
  if (config_.start_url && !origin_of(*config_.start_url)) {
    return fail("not a URL the web view can load: " + *config_.start_url);
  }
  const std::string data_dir = config_.profile_dir + "/data";
  const std::string cache_dir = config_.profile_dir + "/cache";
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!context) {
    return fail("the web context could not be created");
  }
  if (config_.scheme_handler) register_scheme(context.get());

  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  gboolean registered;
  if (config_.answers_messages) {
    // Messages come with a way to answer them: a call's answer goes straight
    // back to the document that made it, as data, where a script for it
    // would have to be compiled anew for every call.
    g_signal_connect(manager.get(), "script-message-with-reply-received::pavixipc",
                     G_CALLBACK(&GtkWebViewImpl::on_message_with_reply), this);
    registered = webkit_user_content_manager_register_script_message_handler_with_reply(
        manager.get(), "pavixipc", "pavix");
  } else {
    g_signal_connect(manager.get(), "script-message-received::pavixipc",
                     G_CALLBACK(&GtkWebViewImpl::on_message), this);
    registered = webkit_user_content_manager_register_script_message_handler_in_world(
        manager.get(), "pavixipc", "pavix");
  }
  if (!registered) {
    return fail("the message channel could not be registered");
  }
  if (config_.console_handler) {
    g_signal_connect(manager.get(), "script-message-received::pavixconsole",
                     G_CALLBACK(&GtkWebViewImpl::on_console), this);
    webkit_user_content_manager_register_script_message_handler(manager.get(), "pavixconsole");
  }
  manager_ = manager.get();  // the view keeps it
  add_scripts(manager.get());

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);

  // Pages may start sound without a click first.
  GObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  GtkWidget* widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", manager.get(),
      "settings", settings.get(), "website-policies", policies.get(), nullptr));
  if (!widget) {
    return fail("the web view could not be created");
  }
  view_ = WEBKIT_WEB_VIEW(widget);
  connect_page_policy();
  window_ = &window;
  window.set_content(widget);
  connect_page_signals();
  if (config_.document_html) {
    // Until the page paints, the view shows the theme's own background
    // rather than white, which flashes on a dark desktop.
    GdkRGBA base;
    if (gtk_style_context_lookup_color(gtk_widget_get_style_context(widget), "theme_base_color",
                                       &base)) {
      webkit_web_view_set_background_color(view_, &base);
    }
    webkit_web_view_load_html(view_, config_.document_html->c_str(), nullptr);
  } else if (config_.start_url) {
    webkit_web_view_load_uri(view_, config_.start_url->c_str());
  }
  hold_keys_until_ready();
  show_window_when_painted();
  gtk_widget_grab_focus(widget);
  return {};
}

// A window mapped before its page has painted shows an empty view for the
// time the page takes to load and draw. So the window is laid out at its
// size while hidden, and the web view alone is mapped: the page loads, is
// laid out at its real size (the message page measures itself for autoSize)
// and draws while the window stays off the screen. WebKit says when a load
// has finished but not when the hidden view has drawn after it, so once the
// first load has finished the view is asked for a picture of itself: it
// comes once the page has drawn, and the window then appears with that
// picture as its first frame. kShowLateMs after the page has committed (its
// load can only begin then) the window appears anyway (a slow image, a slow
// server); on a cold machine the web process alone may take longer than that
// to start, so until the commit the bound is kStartLateMs, for a web process
// that never starts. Nothing else waits on it: the page runs and answers
// whether the window is shown or not.
constexpr guint kShowLateMs = 1000;
constexpr guint kStartLateMs = 10'000;
// How long keys typed before the first load has finished wait for it (see
// hold_keys_until_ready).
constexpr guint kPageLateMs = 1500;

GtkWebViewImpl::~GtkWebViewImpl() {
  g_cancellable_cancel(drawing_cancel_.get());
  for (guint source : {show_late_source_, picture_late_source_, page_late_source_}) {
    if (source) g_source_remove(source);
  }
}

void GtkWebViewImpl::show_window_when_painted() {
  gtk_widget_show_all(GTK_WIDGET(view_));
  window_->lay_out_hidden();
  gtk_widget_map(GTK_WIDGET(view_));
  show_late_source_ = g_timeout_add(kStartLateMs, &GtkWebViewImpl::on_show_late, this);
}

// The first commit starts the bounds that count from the page's load.
void GtkWebViewImpl::on_first_commit() {
  if (first_commit_at_) return;
  first_commit_at_ = g_get_monotonic_time();
  if (show_late_source_) {
    g_source_remove(show_late_source_);
    show_late_source_ = g_timeout_add(kShowLateMs, &GtkWebViewImpl::on_show_late, this);
  }
  if (page_late_source_) {
    g_source_remove(page_late_source_);
    page_late_source_ = g_timeout_add(kPageLateMs, &GtkWebViewImpl::on_page_late, this);
  }
}

std::string GtkWebViewImpl::since_commit() const {
  if (!first_commit_at_) return "before the page committed";
  return std::to_string((g_get_monotonic_time() - *first_commit_at_) / 1000) +
         " ms after the page committed";
}

void GtkWebViewImpl::show_once_drawn() {
  if (window_shown_ || drawing_) return;
  drawing_ = true;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               drawing_cancel_.get(), &GtkWebViewImpl::on_drawn, this);
}

void GtkWebViewImpl::on_drawn(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* picture =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool view_gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) {
    if (!view_gone && diagnostics_on()) diag("No picture of the page: " + diagnostic_text(error->message));
    g_error_free(error);
  }
  if (view_gone) {
    if (picture) cairo_surface_destroy(picture);
    return;
  }
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (diagnostics_on()) diag("The page's first picture came " + self->since_commit());
  self->plain_picture_ = picture && one_colour(picture);
  if (self->plain_picture_) diag("The page's first picture is one colour all over");
  self->first_picture_.reset(picture);
  self->show_window(picture);
}

// The frame the view holds when the window appears may be one the web
// process drew before the page had come (a hidden view takes no frame, and
// the web process sends no further one until it has): plain white or empty,
// for as long as the web process takes to send the next. So while the page's
// first picture is held, the view draws aside, and the window shows the
// picture until the view's own frame shows the page too. The picture is
// dropped then, or kPictureLateMs after the window has been mapped, or once
// it no longer shows the page: the view has another size, or another
// document is on the way.
gboolean GtkWebViewImpl::on_view_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  cairo_surface_t* picture = self->first_picture_.get();
  if (!picture) return FALSE;
  const int scale = gtk_widget_get_scale_factor(view);
  const int width = gtk_widget_get_allocated_width(view) * scale;
  const int height = gtk_widget_get_allocated_height(view) * scale;
  if (cairo_image_surface_get_width(picture) != width ||
      cairo_image_surface_get_height(picture) != height) {
    self->drop_first_picture();
    return FALSE;
  }
  std::unique_ptr<cairo_surface_t, CairoRelease> frame(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_surface_set_device_scale(frame.get(), scale, scale);
  cairo_t* aside = cairo_create(frame.get());
  GTK_WIDGET_GET_CLASS(view)->draw(view, aside);
  cairo_destroy(aside);
  const bool own_frame = shows_a_page(frame.get(), self->plain_picture_);
  cairo_set_source_surface(cr, own_frame ? frame.get() : picture, 0, 0);
  cairo_paint(cr);
  if (own_frame) {
    diag("The view shows the page's own frame: its first picture is released");
    self->drop_first_picture();
  }
  return TRUE;
}

void GtkWebViewImpl::drop_first_picture() {
  if (picture_late_source_) {
    g_source_remove(picture_late_source_);
    picture_late_source_ = 0;
  }
  if (!first_picture_) return;
  first_picture_.reset();
  gtk_widget_queue_draw(GTK_WIDGET(view_));
}

void GtkWebViewImpl::show_window(cairo_surface_t* picture) {
  if (show_late_source_) {
    g_source_remove(show_late_source_);
    show_late_source_ = 0;
  }
  if (window_shown_) return;
  window_shown_ = true;
  if (picture) {
    g_signal_connect(window_->gtk(), "map-event", G_CALLBACK(&GtkWebViewImpl::on_window_mapped),
                     this);
  }
  window_->show(picture);
}

// A page that shows nothing but its picture would otherwise keep it for good.
constexpr guint kPictureLateMs = 1000;

gboolean GtkWebViewImpl::on_window_mapped(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&on_window_mapped), self);
  if (self->first_picture_ && !self->picture_late_source_) {
    self->picture_late_source_ =
        g_timeout_add(kPictureLateMs, &GtkWebViewImpl::on_picture_late, self);
  }
  return FALSE;
}

gboolean GtkWebViewImpl::on_picture_late(gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  self->picture_late_source_ = 0;
  if (self->first_picture_) {
    diag("The view has shown no frame of the page's own within a second: "
         "its first picture is released");
  }
  self->drop_first_picture();
  return G_SOURCE_REMOVE;
}

gboolean GtkWebViewImpl::on_show_late(gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  self->show_late_source_ = 0;
  if (diagnostics_on() && !self->window_shown_) {
    diag("The page has not drawn " + self->since_commit() +
         ": the window is shown without its picture");
  }
  self->show_window();
  return G_SOURCE_REMOVE;
}

void GtkWebViewImpl::connect_page_signals() {
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebViewImpl::on_page_loaded), this);
  g_signal_connect(view_, "draw", G_CALLBACK(&GtkWebViewImpl::on_view_draw), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebViewImpl::on_process_ended),
                   this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWebViewImpl::on_context_menu), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkWebViewImpl::on_script_dialog), this);
}

// Until the first page has loaded, a key typed into the window would reach
// no control (the message page focuses its field or default button once
// loaded) or no page script (Escape would reach the window instead, and end
// a run whose page would have handled it, or sent it on to a service
// caller): such keys wait, and go on in order once the load has finished. A
// page that keeps loading (an image from a slow server) holds them no longer
// than kPageLateMs after it has committed (kStartLateMs before).

void GtkWebViewImpl::hold_keys_until_ready() {
  holding_keys_ = true;
  if (page_late_source_) g_source_remove(page_late_source_);
  page_late_source_ = g_timeout_add(first_commit_at_ ? kPageLateMs : kStartLateMs,
                                    &GtkWebViewImpl::on_page_late, this);
}

bool GtkWebViewImpl::hold_key(const GdkEventKey* event) {
  if (!holding_keys_) return false;
  held_keys_.push_back(gdk_event_copy(reinterpret_cast<const GdkEvent*>(event)));
  return true;
}

void GtkWebViewImpl::release_keys() {
  holding_keys_ = false;
  if (page_late_source_) {
    g_source_remove(page_late_source_);
    page_late_source_ = 0;
  }
  std::vector<GdkEvent*> held;
  held.swap(held_keys_);
  // Through the main dispatch again, as if just typed: the window's own key
  // handling first, then the focused web view.
  for (GdkEvent* event : held) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

gboolean GtkWebViewImpl::on_page_late(gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  self->page_late_source_ = 0;
  self->release_keys();
  return G_SOURCE_REMOVE;
}

void GtkWebViewImpl::on_page_loaded(WebKitWebView* view, WebKitLoadEvent load_event,
                                    gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (load_event == WEBKIT_LOAD_STARTED) self->drop_first_picture();
  if (load_event == WEBKIT_LOAD_COMMITTED) self->on_first_commit();
  if (load_event != WEBKIT_LOAD_FINISHED) return;
  if (diagnostics_on()) {
    const char* uri = webkit_web_view_get_uri(view);
    diag("Page load finished: " + diagnostic_text(uri ? uri : ""));
  }
  self->show_once_drawn();
  self->release_keys();
}

void GtkWebViewImpl::reload_content() {
  hold_keys_until_ready();
  if (config_.document_html) {
    // Reloading a document given as text would load its empty address.
    webkit_web_view_load_html(view_, config_.document_html->c_str(), nullptr);
  } else if (webkit_web_view_get_uri(view_)) {
    webkit_web_view_reload(view_);
  } else if (config_.start_url) {
    webkit_web_view_load_uri(view_, config_.start_url->c_str());
  }
}

void GtkWebViewImpl::on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  self->show_window();
  self->release_keys();
  const char* text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory" : "crashed";
  self->platform_.deliver(WebProcessEnded{text});
}

// WebKit's own Reload would load the message page's empty address; the
// window menu's entries go at the end.
gboolean GtkWebViewImpl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                         WebKitHitTestResult*, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (self->config_.document_html) {
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(node->data);
      if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_RELOAD) {
        continue;
      }
      const int position = g_list_position(webkit_context_menu_get_items(menu), node);
      GObjectPtr<GSimpleAction> reload(g_simple_action_new("pavix-reload", nullptr));
      g_signal_connect_swapped(reload.get(), "activate",
                               G_CALLBACK(+[](GtkWebViewImpl* view) { view->reload_content(); }),
                               self);
      webkit_context_menu_remove(menu, item);
      webkit_context_menu_insert(
          menu, webkit_context_menu_item_new_from_gaction(G_ACTION(reload.get()), "_Reload", nullptr),
          position);
      break;
    }
  }
  append_window_menu(self->platform_, menu);
  return FALSE;
}

// alert() in a dialog of the tool's own, titled like the window: WebKit's
// would be titled "JavaScript - " and the page's address (about:blank for
// the message page), which is what the window information is shown with.
gboolean GtkWebViewImpl::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                          gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  GtkWindow* parent = self->window_->gtk();
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  const char* title = gtk_window_get_title(parent);
  gtk_window_set_title(GTK_WINDOW(box), title ? title : "pavix");
  // The page's script waits in alert() until the dialog is closed.
  webkit_script_dialog_ref(dialog);
  g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* box, int, gpointer d) {
                          webkit_script_dialog_close(static_cast<WebKitScriptDialog*>(d));
                          gtk_widget_destroy(GTK_WIDGET(box));
                        }),
                        dialog, [](gpointer d, GClosure*) {
                          webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d));
                        },
                        GConnectFlags(0));
  gtk_widget_show_all(box);
  return TRUE;
}

void GtkWebViewImpl::toggle_inspector() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
}

void GtkWebViewImpl::add_scripts(WebKitUserContentManager* manager) {
  // WebKit itself leaves foreign documents out: they never see the scripts.
  std::vector<const char*> allow;
  for (const std::string& pattern : config_.script_urls) allow.push_back(pattern.c_str());
  allow.push_back(nullptr);
  const char* const* allow_list = config_.script_urls.empty() ? nullptr : allow.data();
  // Frames get nothing: only the top-level document is ever heard.
  auto add = [&](std::string_view source, const char* world) {
    std::string text = world ? std::string() : config_.script_guard;
    text += source;
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 allow_list, nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                       nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  add(config_.channel_world_script, "pavix");
  add(config_.channel_page_script, nullptr);
  if (config_.console_handler) add(config_.console_script, nullptr);
  if (config_.document_start_scripts) {
    DocumentStartScripts scripts = config_.document_start_scripts();
    if (!scripts.tool_world.empty()) add(scripts.tool_world, "pavix");
    add(scripts.page_world, nullptr);
  }
  if (config_.page_script) add(*config_.page_script, nullptr);
}

// WebKit runs a document's scripts in the order they were added: all go
// again, so the new values still come before the page script. The web
// process has the new set before it hears the navigation's go-ahead.
void GtkWebViewImpl::refresh_document_start_scripts() {
  if (!config_.document_start_scripts || !manager_) return;
  webkit_user_content_manager_remove_all_scripts(manager_);
  add_scripts(manager_);
}

namespace {

struct ScriptMessageReplyUnref {
  void operator()(WebKitScriptMessageReply* p) const { webkit_script_message_reply_unref(p); }
};

// A reply dropped unanswered settles its promise with undefined: WebKit
// sends that when the last reference goes, and the tool's script world
// passes nothing on for it.
class GtkMessageReply final : public MessageReply {
 public:
  explicit GtkMessageReply(WebKitScriptMessageReply* reply)
      : reply_(webkit_script_message_reply_ref(reply)) {}

  // Every answer goes as the reply's *error* message, the call succeeded or
  // not. WebKit carries an error message to the page as the plain string it
  // is; a reply value is a JavaScript value, serialised here and again in
  // the page's process. For a small answer that took more than all the rest
  // of the tool's work on the call, for a fetch's megabytes more than the
  // rest of the call (docs/benchmarks.md). So the promise in the tool's
  // script world is rejected with each answer, and that world
  // (webview/ipc_isolated.js) takes the text from the rejection.
  void answer(const std::string& text) override {
    if (!reply_) return;
    // JSON text, which holds no NUL: the C string is the whole of it.
    webkit_script_message_reply_return_error_message(reply_.get(), text.c_str());
    reply_.reset();  // a reply settles once
  }

 private:
  std::unique_ptr<WebKitScriptMessageReply, ScriptMessageReplyUnref> reply_;
};

}  // namespace

gboolean GtkWebViewImpl::on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                               WebKitScriptMessageReply* reply, gpointer data) {
  // Taken first: whatever the message, its promise is settled.
  auto answer = std::make_unique<GtkMessageReply>(reply);
  static_cast<GtkWebViewImpl*>(data)->take_message(value, std::move(answer));
  return TRUE;
}

void GtkWebViewImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
  static_cast<GtkWebViewImpl*>(data)->take_message(webkit_javascript_result_get_js_value(result),
                                                   nullptr);
}

void GtkWebViewImpl::take_message(JSCValue* value, std::unique_ptr<MessageReply> answer) {
  if (!jsc_value_is_string(value)) return;
  GCharPtr raw(jsc_value_to_string(value));
  std::string_view tagged(raw.get());
  const auto newline = tagged.find('\n');
  if (tagged.size() < 1 || newline == std::string_view::npos) return;
  const bool top = tagged.front() == 'T';
  std::string url(tagged.substr(1, newline - 1));
  std::string text(tagged.substr(newline + 1));
  // WebKit hands over one message per call: a batch of its own.
  platform_.open_batch();
  if (config_.message_handler) config_.message_handler(text, url, top, std::move(answer));
  platform_.end_batch();
}

struct EvalContext {
  std::function<void(std::optional<std::string>)> done;
  std::function<void(ScriptOutcome)> done_value;
};

void on_evaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalContext> ctx(static_cast<EvalContext*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error));
  ScriptOutcome outcome;
  if (error) {
    outcome.error = error->message;
    g_error_free(error);
  } else if (value) {
    GCharPtr json(jsc_value_to_json(value.get(), 0));
    if (json) outcome.json_value = json.get();
  }
  if (ctx->done) ctx->done(outcome.error);
  if (ctx->done_value) ctx->done_value(std::move(outcome));
}

// Replies reach the page in one evaluation per wake-up of the loop: a stream
// delivering thousands of chunks a second would otherwise cost a round trip
// to the web process per chunk. Each script keeps a try of its own, so one
// that throws does not stop those after it; the error is thrown again from a
// timer, where the page sees it as its own uncaught error.
//
// A batch goes as soon as it reaches kBatchBytes: buffers of that size are
// reused on both sides, where one huge batch would cost fresh pages for every
// copy, and the page starts on the first part while the rest is prepared.
constexpr std::size_t kBatchBytes = 1 << 20;

void GtkWebViewImpl::queue_script(const std::string& script) {
  constexpr std::string_view kOpen = "try{";
  constexpr std::string_view kClose = "\n}catch(e){setTimeout(function(){throw e;});}\n";
  queued_.reserve(queued_.size() + kOpen.size() + script.size() + kClose.size());
  queued_ += kOpen;
  queued_ += script;
  queued_ += kClose;
  if (queued_.size() >= kBatchBytes) flush_scripts();
}

void GtkWebViewImpl::flush_scripts() {
  if (queued_.empty() && after_queued_.empty()) return;
  if (queued_.empty()) queued_ = ";";  // evaluations run in order: this one comes after the rest
  std::unique_ptr<EvalContext> ctx;
  if (!after_queued_.empty()) {
    ctx = std::make_unique<EvalContext>();
    ctx->done = [done = std::exchange(after_queued_, {})](std::optional<std::string>) {
      for (const auto& f : done) f();
    };
  }
  // WebKit copies the text before it returns, so the buffer can be reused:
  // a stream's next batch then needs no fresh pages.
  const GAsyncReadyCallback callback = ctx ? on_evaluated : nullptr;
  webkit_web_view_evaluate_javascript(view_, queued_.data(), static_cast<gssize>(queued_.size()),
                                      nullptr, nullptr, nullptr, callback, ctx.release());
  constexpr std::size_t kKeptCapacity = 4 << 20;
  if (queued_.capacity() > kKeptCapacity) {
    std::string().swap(queued_);
  } else {
    queued_.clear();
  }
}

void GtkWebViewImpl::evaluate(const std::string& script,
                              std::function<void(std::optional<std::string>)> done) {
  if (!done) {
    queue_script(script);
    return;
  }
  flush_scripts();  // keeps the page's order of evaluations
  auto ctx = std::make_unique<EvalContext>();
  ctx->done = std::move(done);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, ctx.release());
}

void GtkWebViewImpl::after_scripts(std::function<void()> done) {
  after_queued_.push_back(std::move(done));
}

void GtkWebViewImpl::evaluate_for_value(const std::string& script,
                                        std::function<void(ScriptOutcome)> done) {
  flush_scripts();
  auto ctx = std::make_unique<EvalContext>();
  ctx->done_value = std::move(done);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, ctx.release());
}

}  // namespace pavix::gtk_backend
