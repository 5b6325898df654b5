// The GTK 3 / WebKitGTK 4.1 backend: one GLib main loop, one window, one web
// view. Everything here runs on the main thread except GtkEventSink::post.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "page/assets.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/platform.hpp"

namespace pavix {

namespace {

class GtkPlatform;

// Posts from any thread; the events are delivered on the main thread in the
// order posted, all those of one wake-up in one batch.
class GtkEventSink final : public EventSink {
 public:
  // The sink keeps only a reference to its platform, which creates it in its own constructor with
  // *this, so the platform must outlive every delivery.
  explicit GtkEventSink(GtkPlatform& platform) : platform_(platform) {}

  // A post after close() returns false and the event is dropped. Only the first post since the
  // last drain adds an idle source. For example, three posts from two threads before the main loop
  // wakes produce one drain that delivers all three, in the order they were pushed.
  bool post(AppEvent event) override {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    queue_.push_back(std::move(event));
    // wake_pending_ is read and set under the same lock as the queue, so two racing posts cannot
    // both add a source.
    if (!wake_pending_) {
      wake_pending_ = true;
      // The sink lives as long as the process: the platform that owns it
      // never returns from run().
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventSink::drain, this, nullptr);
    }
    return true;
  }

  // Events still queued are discarded rather than delivered. From here on, post() refuses every
  // event.
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    queue_.clear();
  }

 private:
  // Runs on the main thread as a one-shot GLib idle callback.
  static gboolean drain(gpointer data);

  GtkPlatform& platform_;
  std::mutex lock_;
  std::deque<AppEvent> queue_;
  // True from the moment an idle source is added until drain has taken the queue. This keeps at
  // most one drain pending.
  bool wake_pending_ = false;
  bool closed_ = false;
};

class GtkWindowImpl final : public PlatformWindow {
 public:
  GtkWindowImpl();
  ~GtkWindowImpl() override = default;

  void apply(const WindowAttributes& attrs);
  GtkWindow* gtk() const { return GTK_WINDOW(widget_); }
  void set_content(GtkWidget* child) {
    content_ = child;
    gtk_container_add(GTK_CONTAINER(widget_), child);
  }
  bool content_has_focus() const {
    GtkWidget* focus = gtk_window_get_focus(gtk());
    return focus && content_ && (focus == content_ || gtk_widget_is_ancestor(focus, content_));
  }
  void set_menu(GtkWidget* menu) { menu_ = menu; }
  void popup_menu() {
    if (menu_) gtk_menu_popup_at_widget(GTK_MENU(menu_), widget_, GDK_GRAVITY_NORTH_WEST,
                                        GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  void set_title(const std::string& title) override { gtk_window_set_title(gtk(), title.c_str()); }
  bool is_fullscreen() const override { return fullscreen_; }
  void set_fullscreen(bool on) override;
  bool is_maximized() const override { return maximized_; }
  void set_maximized(bool on) override {
    maximized_ = on;
    on ? gtk_window_maximize(gtk()) : gtk_window_unmaximize(gtk());
  }
  void minimize() override { gtk_window_iconify(gtk()); }
  void set_inner_size(double w, double h) override {
    gtk_window_resize(gtk(), clamp_size(w), clamp_size(h));
  }
  void set_outer_position(double x, double y) override {
    gtk_window_move(gtk(), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  }
  void set_always_on_top(bool on) override {
    always_on_top_ = on;
    gtk_window_set_keep_above(gtk(), on);
  }
  WindowGeometry geometry() const override;

 private:
  static int clamp_size(double v) {
    if (!(v >= 1)) return 1;
    return v > 32767 ? 32767 : static_cast<int>(std::lround(v));
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

  GtkWidget* widget_;  // a toplevel: GTK owns it
  GtkWidget* content_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool always_on_top_ = false;
};

class GtkWebViewImpl final : public PlatformWebView {
 public:
  GtkWebViewImpl(GtkPlatform& platform, WebViewConfig config);
  bool build(GtkWindowImpl& window, std::string& error);

  void evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override;
  void evaluate_for_value(const std::string& script,
                          std::function<void(ScriptOutcome)> done) override;

 private:
  void add_scripts(WebKitUserContentManager* manager);
  void register_scheme(WebKitWebContext* context);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  GtkPlatform& platform_;
  WebViewConfig config_;
  WebKitWebView* view_ = nullptr;  // owned by the window
};

class GtkPlatform final : public Platform {
 public:
  GtkPlatform() : sink_(std::make_shared<GtkEventSink>(*this)) {}

  EventProxy proxy() override { return EventProxy(sink_); }
  std::vector<MonitorRect> monitors() override;
  std::unique_ptr<PlatformWindow> create_window(const WindowAttributes& attrs,
                                                std::string& error) override;
  std::unique_ptr<PlatformWebView> create_web_view(PlatformWindow& window, WebViewConfig config,
                                                   std::string& error) override;
  void add_window_menu(PlatformWindow& window, const std::vector<MenuItem>& items,
                       std::function<void(int id)> chosen) override;
  [[noreturn]] void run(LoopHandler handler) override;

  // Hands one event to the loop handler and obeys the control flow it sets.
  void deliver(const LoopEvent& event);
  // Something happened: an end of batch follows once the wake-up is done.
  void schedule_end_of_batch();

 private:
  bool ensure_gtk(std::string& error);
  void apply_flow();
  static gboolean on_end_of_batch(gpointer self);
  static gboolean on_deadline(gpointer self);

  std::shared_ptr<GtkEventSink> sink_;
  std::function<void(int)> menu_chosen_;
  LoopHandler handler_;
  ControlFlow flow_;
  GMainLoop* main_loop_ = nullptr;
  bool gtk_ready_ = false;
  bool exiting_ = false;
  guint end_of_batch_source_ = 0;
  guint deadline_source_ = 0;
  std::chrono::steady_clock::time_point deadline_armed_{};
};

// ---------------------------------------------------------------- event sink

gboolean GtkEventSink::drain(gpointer data) {
  // The source was added with this sink as its data, so the cast is exact.
  auto* self = static_cast<GtkEventSink*>(data);
  std::deque<AppEvent> batch;
  {
    std::lock_guard guard(self->lock_);
    // The queue is swapped out under the lock and delivered after the lock is released. A post
    // made during delivery, even from the main thread, then takes the lock freely and schedules a
    // fresh drain.
    batch.swap(self->queue_);
    // This is cleared in the same critical section as the swap, so a post landing just after it
    // adds a new source instead of relying on this one.
    self->wake_pending_ = false;
  }
  for (auto& event : batch) self->platform_.deliver(LoopEvent(std::move(event)));
  // This also covers a wake-up whose batch turned out empty, so each drain still ends with an end
  // of batch.
  self->platform_.schedule_end_of_batch();
  return G_SOURCE_REMOVE;
}

// -------------------------------------------------------------------- window

GtkWindowImpl::GtkWindowImpl() : widget_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  // The handler keeps fullscreen_ and maximized_ in step with changes made by the window manager
  // or the user, not only those requested here.
  g_signal_connect(widget_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Only flags named in changed_mask are updated; the other cached flag keeps its value.
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  }
  // FALSE lets other handlers of the state event run too.
  return FALSE;
}

// Called by create_window before the window is first shown, so sizes here are defaults rather than
// resizes.
void GtkWindowImpl::apply(const WindowAttributes& attrs) {
  GtkWindow* w = gtk();
  gtk_window_set_title(w, attrs.title.c_str());
  gtk_window_set_default_size(w, clamp_size(attrs.inner_width), clamp_size(attrs.inner_height));
  // The icon is read as 8-bit RGBA with alpha and rows of width*4 bytes. A 32x32 icon thus needs
  // 4096 bytes. If the pixbuf cannot be built, the icon is skipped.
  if (attrs.icon) {
    const IconPixels& icon = *attrs.icon;
    auto bytes = GBytesPtr(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    if (pixbuf) gtk_window_set_icon(w, pixbuf.get());
  }
  // Called unconditionally, so a false attribute also clears keep-above.
  set_always_on_top(attrs.always_on_top);
  if (attrs.fullscreen) {
    // The flag is set directly because no window-state event arrives until the window is mapped.
    fullscreen_ = true;
    gtk_window_fullscreen(w);
  }
  if (attrs.position) set_outer_position(attrs.position->first, attrs.position->second);
}

// The flag is set before GTK confirms; on_state later corrects it from the real state.
void GtkWindowImpl::set_fullscreen(bool on) {
  fullscreen_ = on;
  if (!on) {
    gtk_window_unfullscreen(gtk());
    return;
  }
  GdkWindow* gdk_window = gtk_widget_get_window(widget_);
  GdkDisplay* display = gtk_widget_get_display(widget_);
  // Before the window is realized there is no GdkWindow, nearest stays null, the loop does not
  // run, and plain fullscreen is used.
  GdkMonitor* nearest = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  // fullscreen_on_monitor takes an index, so the monitor under the window is looked up by position
  // in the display's list.
  for (int i = 0, n = gdk_display_get_n_monitors(display); nearest && i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == nearest) {
      gtk_window_fullscreen_on_monitor(gtk(), gtk_widget_get_screen(widget_), i);
      return;
    }
  }
  gtk_window_fullscreen(gtk());
}

WindowGeometry GtkWindowImpl::geometry() const {
  WindowGeometry g;
  // GTK sizes are in application pixels. Multiplying by the integer scale gives device pixels,
  // e.g. 800x600 at scale 2 reports 1600x1200.
  g.scale_factor = gtk_widget_get_scale_factor(widget_);
  const double s = g.scale_factor;
  int width = 0, height = 0;
  gtk_window_get_size(gtk(), &width, &height);
  g.inner_width = static_cast<std::uint32_t>(width * s);
  g.inner_height = static_cast<std::uint32_t>(height * s);
  // Starts as the client area at the origin and stays so while the window has no GdkWindow.
  GdkRectangle frame{0, 0, width, height};
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget_)) {
    // Frame extents include the decorations and are in root-window coordinates, so x/y and the
    // outer size come from here.
    gdk_window_get_frame_extents(gdk_window, &frame);
  }
  g.x = static_cast<std::int32_t>(frame.x * s);
  g.y = static_cast<std::int32_t>(frame.y * s);
  g.outer_width = static_cast<std::uint32_t>(frame.width * s);
  g.outer_height = static_cast<std::uint32_t>(frame.height * s);
  g.maximized = maximized_;
  g.fullscreen = fullscreen_;
  g.always_on_top = always_on_top_;
  return g;
}

// ------------------------------------------------------------------ web view

GtkWebViewImpl::GtkWebViewImpl(GtkPlatform& platform, WebViewConfig config)
    : platform_(platform), config_(std::move(config)) {}

// On failure it returns false with error set, and the window keeps no content.
bool GtkWebViewImpl::build(GtkWindowImpl& window, std::string& error) {
  // Site data and cache live in separate subdirectories of the profile directory.
  const std::string data_dir = config_.profile_dir + "/data";
  const std::string cache_dir = config_.profile_dir + "/cache";
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!context) {
    error = "the web context could not be created";
    return false;
  }
  // The custom scheme exists only when a handler was configured; otherwise such URLs are not
  // answered.
  if (config_.scheme_handler) register_scheme(context.get());

  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  // The signal detail must equal the handler name registered just below, or messages never reach
  // on_message.
  g_signal_connect(manager.get(), "script-message-received::pavixipc",
                   G_CALLBACK(&GtkWebViewImpl::on_message), this);
  // The handler is registered in the "pavix" script world, so only scripts running in that world
  // can post on this channel.
  if (!webkit_user_content_manager_register_script_message_handler_in_world(manager.get(), "pavixipc",
                                                                             "pavix")) {
    error = "the message channel could not be registered";
    return false;
  }
  // Scripts are added before the view exists, so the first document already gets them at document
  // start.
  add_scripts(manager.get());

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // Developer extras turn on the inspector and its context-menu entry.
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", manager.get(), "settings",
                                              settings.get(), nullptr));
  if (!widget) {
    error = "the web view could not be created";
    return false;
  }
  // The view widget belongs to the window once added; view_ is a borrowed pointer.
  view_ = WEBKIT_WEB_VIEW(widget);
  window.set_content(widget);
  // Inline HTML takes precedence over start_url and is loaded with no base URI. With neither set,
  // the view stays blank.
  if (config_.document_html) {
    webkit_web_view_load_html(view_, config_.document_html->c_str(), nullptr);
  } else if (config_.start_url) {
    webkit_web_view_load_uri(view_, config_.start_url->c_str());
  }
  // Showing all here also shows the view added as the window's single child.
  gtk_widget_show_all(GTK_WIDGET(window.gtk()));
  // Focus goes to the page, so content_has_focus() is then true and on_key_event leaves typed keys
  // to the page.
  gtk_widget_grab_focus(widget);
  return true;
}

void GtkWebViewImpl::add_scripts(WebKitUserContentManager* manager) {
  // The C API needs NUL-terminated text, so each string_view source is copied into a std::string
  // first.
  auto add = [&](std::string_view source, WebKitUserContentInjectedFrames frames, const char* world) {
    std::string text(source);
    // A non-null world puts the script in that isolated world; null puts it in the page's own
    // world.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), frames,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                 nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), frames,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference, so this one is dropped at once.
    webkit_user_script_unref(script);
  };
  // The isolated script runs in the same "pavix" world the message handler was registered in.
  add(asset("ipc_isolated.js"), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, "pavix");
  add(asset("ipc_main.js"), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  // The configured page script reaches only the top frame, while the channel scripts reach all
  // frames.
  if (config_.page_script) add(*config_.page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
}

void GtkWebViewImpl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are ignored.
  if (!jsc_value_is_string(value)) return;
  GCharPtr raw(jsc_value_to_string(value));
  std::string_view tagged(raw.get());
  const auto newline = tagged.find('\n');
  if (tagged.size() < 1 || newline == std::string_view::npos) return;
  // Any tag other than 'T' counts as a subframe.
  const bool top = tagged.front() == 'T';
  std::string url(tagged.substr(1, newline - 1));
  std::string text(tagged.substr(newline + 1));
  if (self->config_.message_handler) self->config_.message_handler(text, url, top);
  // Messages bypass deliver(), so the end of batch is requested here to let the loop handler see
  // their effects.
  self->platform_.schedule_end_of_batch();
}

void GtkWebViewImpl::register_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "pavix", &GtkWebViewImpl::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure and CORS-enabled lets its pages use secure-context features and
  // cross-origin fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, "pavix");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pavix");
}

void GtkWebViewImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  // The handler runs synchronously on the main thread, and the request is finished before this
  // callback returns.
  SchemeResponse answer = self->config_.scheme_handler(webkit_uri_scheme_request_get_uri(request));
  // The body is moved into the GBytes, so the stream and length below both read the same buffer.
  GBytesPtr bytes = bytes_taking(std::move(answer.body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Any origin may read these responses.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Exactly one of the two callbacks is set, depending on which evaluate method created the context.
struct EvalContext {
  std::function<void(std::optional<std::string>)> done;
  std::function<void(ScriptOutcome)> done_value;
};

void on_evaluated(GObject* source, GAsyncResult* res, gpointer data) {
  // This retakes ownership of the context released to WebKit, so it is freed when the callback
  // returns.
  std::unique_ptr<EvalContext> ctx(static_cast<EvalContext*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error));
  ScriptOutcome outcome;
  if (error) {
    outcome.error = error->message;
    g_error_free(error);
  } else if (value) {
    // The result is serialized as compact JSON. If conversion yields no text, json_value stays
    // unset.
    GCharPtr json(jsc_value_to_json(value.get(), 0));
    if (json) outcome.json_value = json.get();
  }
  // evaluate's callback gets only the error, which is nullopt on success.
  if (ctx->done) ctx->done(outcome.error);
  if (ctx->done_value) ctx->done_value(std::move(outcome));
}

void GtkWebViewImpl::evaluate(const std::string& script,
                              std::function<void(std::optional<std::string>)> done) {
  // Without a callback, no context is allocated and WebKit gets no completion function.
  if (!done) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  auto ctx = std::make_unique<EvalContext>();
  ctx->done = std::move(done);
  // Ownership of ctx passes to on_evaluated through the user-data pointer.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, ctx.release());
}

void GtkWebViewImpl::evaluate_for_value(const std::string& script,
                                        std::function<void(ScriptOutcome)> done) {
  auto ctx = std::make_unique<EvalContext>();
  ctx->done_value = std::move(done);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_evaluated, ctx.release());
}

// ------------------------------------------------------------------ platform

bool GtkPlatform::ensure_gtk(std::string& error) {
  // This is idempotent. monitors() and create_window both call it, and whichever comes first
  // initializes GTK.
  if (gtk_ready_) return true;
  // Placement and always-on-top need X11; prefer it under Wayland too.
  gdk_set_allowed_backends("x11,*");
  // GTK is initialized without command-line arguments.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    // The message names $DISPLAY, which is left empty when it is unset.
    error = std::string("cannot open display: ") + (display ? display : "");
    return false;
  }
  gtk_ready_ = true;
  return true;
}

std::vector<MonitorRect> GtkPlatform::monitors() {
  std::string error;
  if (!ensure_gtk(error)) throw std::runtime_error(error);
  GdkDisplay* display = gdk_display_get_default();
  std::vector<MonitorRect> rects;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) throw std::runtime_error("monitor " + std::to_string(i) + " has no rectangle");
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    // Coordinates are turned into device pixels. The third and fourth values are far edges, not
    // sizes: a monitor at x=1920 with width 1280 and scale 2 gives 3840 and 6400.
    const int s = gdk_monitor_get_scale_factor(monitor);
    rects.push_back({r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s});
  }
  return rects;
}

// Declared early because create_window connects it before its definition.
gboolean on_key_event(GtkWidget*, GdkEventKey* event, gpointer data);

std::unique_ptr<PlatformWindow> GtkPlatform::create_window(const WindowAttributes& attrs,
                                                           std::string& error) {
  if (!ensure_gtk(error)) return nullptr;
  auto window = std::make_unique<GtkWindowImpl>();
  window->apply(attrs);
  GtkWidget* widget = GTK_WIDGET(window->gtk());
  // Returning TRUE stops GTK from destroying the window. Closing becomes a CloseRequested event,
  // and the handler decides what happens.
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<GtkPlatform*>(self)->deliver(CloseRequested{});
                     return TRUE;
                   }),
                   this);
  // This lets on_key_event find the GtkWindowImpl from the widget that received the key.
  g_object_set_data(G_OBJECT(widget), "pavix-window", window.get());
  // Both presses and releases are routed, so the handler sees key state changes in both
  // directions.
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key_event), this);
  g_signal_connect(widget, "key-release-event", G_CALLBACK(on_key_event), this);
  gtk_widget_show(widget);
  return window;
}

gboolean on_key_event(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  auto* window = static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(widget), "pavix-window"));
  const bool pressed = event->type == GDK_KEY_PRESS;
  const bool alt = event->state & GDK_MOD1_MASK;
  // Alt+Space opens the window menu and consumes the press, so it reaches neither the page nor the
  // handler.
  if (pressed && alt && event->keyval == GDK_KEY_space) {
    window->popup_menu();
    return TRUE;
  }
  // Keys typed into the page belong to the page and its own script.
  if (window->content_has_focus()) return FALSE;
  // The hardware keycode is passed on; FALSE lets GTK continue its own handling of the key.
  platform->deliver(KeyInput{event->hardware_keycode, pressed});
  return FALSE;
}

std::unique_ptr<PlatformWebView> GtkPlatform::create_web_view(PlatformWindow& window,
                                                              WebViewConfig config,
                                                              std::string& error) {
  auto view = std::make_unique<GtkWebViewImpl>(*this, std::move(config));
  // The window must be one created by this platform's create_window, since it is cast to that
  // type.
  if (!view->build(static_cast<GtkWindowImpl&>(window), error)) return nullptr;
  return view;
}

GtkWidget* menu_item(const MenuItem& item) {
  // A label is split at its first tab. "Copy\tCtrl+C" shows "Copy" on the left and a dimmed
  // "Ctrl+C" on the right. A label without a tab is shown whole.
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* entry = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  const auto tab = item.label.find('\t');
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(item.label.substr(0, tab).c_str()), FALSE, FALSE, 0);
  if (tab != std::string::npos) {
    GtkWidget* hint = gtk_label_new(item.label.substr(tab + 1).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(hint), "dim-label");
    gtk_box_pack_end(GTK_BOX(box), hint, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(entry), box);
  return entry;
}

// This is per-entry closure data. chosen points at the platform's member, so activation always
// calls the callback most recently given to add_window_menu.
struct MenuChoice {
  GtkPlatform* platform;
  std::function<void(int)>* chosen;
  int id;
};

void GtkPlatform::add_window_menu(PlatformWindow& window, const std::vector<MenuItem>& items,
                                  std::function<void(int id)> chosen) {
  auto& impl = static_cast<GtkWindowImpl&>(window);
  // A later call replaces the callback for entries of earlier menus as well.
  menu_chosen_ = std::move(chosen);
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* entry = menu_item(item);
    if (!item.separator) {
      // Each entry's MenuChoice is heap-allocated and released to the signal. The destroy notify
      // below frees it when the handler is disconnected, e.g. when the entry is destroyed.
      auto choice = std::make_unique<MenuChoice>(MenuChoice{this, &menu_chosen_, item.id});
      g_signal_connect_data(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* c = static_cast<MenuChoice*>(data);
                              (*c->chosen)(c->id);
                              // After the choice callback runs, an OtherEvent lets the loop
                              // handler react to what it changed.
                              c->platform->deliver(OtherEvent{});
                            }),
                            choice.release(),
                            [](gpointer data, GClosure*) {
                              std::unique_ptr<MenuChoice>(static_cast<MenuChoice*>(data));
                            },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // Attaching ties the menu to the window widget, which popup_menu later anchors it to.
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(impl.gtk()), nullptr);
  impl.set_menu(menu);
}

void GtkPlatform::deliver(const LoopEvent& event) {
  // Events are dropped once an Exit flow was applied, and before run() has installed a handler.
  if (exiting_ || !handler_) return;
  // The handler may rewrite flow_, which apply_flow turns into a timer or a loop exit.
  handler_(event, flow_);
  apply_flow();
  // Not scheduling after EndOfBatch keeps end-of-batch events from chaining forever.
  if (!std::holds_alternative<EndOfBatch>(event)) schedule_end_of_batch();
}

void GtkPlatform::schedule_end_of_batch() {
  // At most one end-of-batch idle is pending, however many events arrive in a wake-up.
  if (exiting_ || end_of_batch_source_) return;
  // Lower than everything the wake-up brought, so it runs after all of it.
  end_of_batch_source_ = g_idle_add_full(G_PRIORITY_DEFAULT + 1, &GtkPlatform::on_end_of_batch,
                                         this, nullptr);
}

gboolean GtkPlatform::on_end_of_batch(gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  // The id is cleared before delivering, so events raised during EndOfBatch can schedule their own
  // end of batch.
  self->end_of_batch_source_ = 0;
  self->deliver(EndOfBatch{});
  return G_SOURCE_REMOVE;
}

gboolean GtkPlatform::on_deadline(gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  // Both fields are cleared first, so apply_flow during this delivery sees no armed timer. It arms
  // a fresh one even if the handler returns the same instant.
  self->deadline_source_ = 0;
  self->deadline_armed_ = {};
  self->deliver(OtherEvent{});
  return G_SOURCE_REMOVE;
}

void GtkPlatform::apply_flow() {
  using Kind = ControlFlow::Kind;
  // Exit quits the loop, and exiting_ makes every later deliver and schedule a no-op until run()
  // clears it.
  if (flow_.kind == Kind::Exit) {
    exiting_ = true;
    if (main_loop_) g_main_loop_quit(main_loop_);
    return;
  }
  const bool want_timer = flow_.kind == Kind::WaitUntil;
  // An unchanged WaitUntil keeps the running timer rather than restarting it on every event.
  if (want_timer && deadline_source_ && deadline_armed_ == flow_.until) return;
  // Any other flow, or a new deadline, cancels the old timer.
  if (deadline_source_) {
    g_source_remove(deadline_source_);
    deadline_source_ = 0;
  }
  if (!want_timer) return;
  using namespace std::chrono;
  // The delay is rounded up so the timer never fires early: 2.3 ms left waits 3 ms. A deadline
  // already past becomes 0 and fires on the next loop iteration.
  auto left = ceil<milliseconds>(flow_.until - steady_clock::now()).count();
  if (left < 0) left = 0;
  deadline_armed_ = flow_.until;
  // The delay is clamped to what a guint can hold.
  deadline_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::min<long long>(left, G_MAXUINT)),
                                        &GtkPlatform::on_deadline, this, nullptr);
}

void GtkPlatform::run(LoopHandler handler) {
  handler_ = std::move(handler);
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  // The handler gets a first event before the loop starts. If it exits right away, the loop is
  // never run.
  deliver(OtherEvent{});  // the loop's first wake-up
  if (!exiting_) g_main_loop_run(main_loop_);
  exiting_ = false;  // let the teardown through
  // Teardown is passed to the handler directly, and flow_.exit_code is read after it returns.
  handler_(Teardown{}, flow_);
  // After this, posts from other threads return false instead of queueing.
  sink_->close();
  // _exit skips stdio's own flushing, so buffered output is written here first.
  std::fflush(stdout);
  // Background threads may still hold sockets; end without unwinding them.
  _exit(flow_.exit_code);
}

}  // namespace

// Each call builds an independent platform; GTK itself is initialized only on first use.
std::unique_ptr<Platform> make_gtk_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace pavix
