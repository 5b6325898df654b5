// The event loop: delivers window, web view and proxy events to the loop handler.
#include "platform/gtk_internal.hpp"

#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"

namespace pavix::gtk_backend {

// ---------------------------------------------------------------- wake-up

namespace {

// Back to sleep before the callback runs, so a wake-up that comes while it
// runs dispatches the source once more instead of being lost.
gboolean dispatch_wake(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback(data);
}

GSourceFuncs wake_funcs = {nullptr, nullptr, dispatch_wake, nullptr, nullptr, nullptr};

}  // namespace

Waker GtkPlatform::waker() {
  // One source for every wake-up: making it ready from another thread only
  // takes the context's lock and signals it, where adding an idle source
  // per wake-up also allocates, links and later frees one. The platform
  // lives as long as the process (run() never returns), and so does it.
  if (!wake_source_) {
    wake_source_ = g_source_new(&wake_funcs, sizeof(GSource));
    g_source_set_priority(wake_source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(wake_source_, &GtkPlatform::on_wake, this, nullptr);
    g_source_set_ready_time(wake_source_, -1);
    g_source_attach(wake_source_, nullptr);
  }
  GSource* source = wake_source_;
  return [source] { g_source_set_ready_time(source, 0); };
}

gboolean GtkPlatform::on_wake(gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  self->open_batch();
  self->deliver(WakeUp{});
  self->end_batch();
  return G_SOURCE_CONTINUE;
}

// ------------------------------------------------------------------ input

namespace {

// The loop reads the input itself when it is ready: no thread to read it
// and hand it over, which would cost every line that arrives a wake-up of
// the main thread from another one.
class GtkInputWatch final : public InputWatch {
 public:
  GtkInputWatch(GtkPlatform& platform, int fd, std::function<bool()> readable)
      : platform_(platform), fd_(fd), readable_(std::move(readable)) {
    resume();
  }
  ~GtkInputWatch() override { pause(); }
  GtkInputWatch(const GtkInputWatch&) = delete;
  GtkInputWatch& operator=(const GtkInputWatch&) = delete;

  void pause() override {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  void resume() override {
    if (source_ || ended_) return;
    source_ = g_unix_fd_source_new(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(source_, G_SOURCE_FUNC(&GtkInputWatch::on_ready), this, nullptr);
    g_source_attach(source_, nullptr);
  }

 private:
  static gboolean on_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkInputWatch*>(data);
    if (!self->readable_()) {
      self->ended_ = true;
      self->pause();
    }
    // What was read goes to the loop in this same turn.
    self->platform_.open_batch();
    self->platform_.deliver(WakeUp{});
    self->platform_.end_batch();
    return G_SOURCE_CONTINUE;  // a source paused meanwhile is gone already
  }

  GtkPlatform& platform_;
  int fd_;
  std::function<bool()> readable_;
  GSource* source_ = nullptr;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<InputWatch> GtkPlatform::watch_input(int fd, std::function<bool()> readable) {
  return std::make_unique<GtkInputWatch>(*this, fd, std::move(readable));
}

// ------------------------------------------------------------------ platform

namespace {

// GTK's and WebKit's own messages take the same way to standard error as
// pavix's lines: a full pipe drops them instead of stopping the window.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  GCharPtr text(g_log_writer_format_fields(level, fields, count, FALSE));
  if (text) write_error_line(text.get());
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// X11 first, also in a Wayland session (through XWayland): only there can a
// window place itself and stay above others. Wayland when there is no X
// server. GDK_BACKEND, when set, picks among these itself (GDK reads it).
constexpr const char* kDisplayBackends = "x11,wayland,*";

namespace {

bool has_render_node() {
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (!dri) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dri)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dri);
  return found;
}

// Without a GPU render node (a virtual machine, Xvfb, a remote session)
// WebKit's DMA-BUF renderer draws through a software stand-in, and each new
// view's first frame costs several times what it costs without it
// (docs/benchmarks.md): pavix turns it off there. With a render node WebKit
// chooses, and a user's own WEBKIT_DISABLE_DMABUF_RENDERER (either value)
// always stands. Before the first web view, and inherited by its processes.
void choose_renderer() {
  constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (const char* own = g_getenv(kVariable)) {
    if (diagnostics_on()) {
      diag(std::string("Renderer: ") + kVariable + "=" + diagnostic_text(own) + " as given");
    }
    return;
  }
  if (has_render_node()) {
    diag("Renderer: WebKit's own choice (a GPU render node is present)");
    return;
  }
  g_setenv(kVariable, "1", TRUE);
  diag("Renderer: DMA-BUF renderer off (no GPU render node)");
}

}  // namespace

Result<void> GtkPlatform::ensure_gtk() {
  if (gtk_ready_) return {};
  choose_renderer();
  static const bool log_writer_set = [] {
    g_log_set_writer_func(write_log, nullptr, nullptr);
    return true;
  }();
  (void)log_writer_set;
  gdk_set_allowed_backends(kDisplayBackends);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    std::string error = std::string("cannot open display: ") + (display ? display : "");
    if (wayland && *wayland) error += std::string(" (nor Wayland display ") + wayland + ")";
    return fail(std::move(error));
  }
  gtk_ready_ = true;
  return {};
}

Result<std::vector<MonitorRect>> GtkPlatform::monitors() {
  if (auto ready = ensure_gtk(); !ready) return fail(std::move(ready).error());
  GdkDisplay* display = gdk_display_get_default();
  std::vector<MonitorRect> rects;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) return fail("monitor " + std::to_string(i) + " has no rectangle");
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int s = gdk_monitor_get_scale_factor(monitor);
    rects.push_back({r.x * s, r.y * s, (r.x + r.width) * s, (r.y + r.height) * s});
  }
  return rects;
}

gboolean on_key_event(GtkWidget*, GdkEventKey* event, gpointer data);
bool popup_window_menu(GtkWidget* toplevel, const GdkEvent* trigger);  // gtk_menu.cpp

Result<std::unique_ptr<PlatformWindow>> GtkPlatform::create_window(
    const WindowAttributes& attrs) {
  if (auto ready = ensure_gtk(); !ready) return fail(std::move(ready).error());
  auto window = std::make_unique<GtkWindowImpl>();
  window->apply(attrs);
  GtkWidget* widget = GTK_WIDGET(window->gtk());
  g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                     static_cast<GtkPlatform*>(self)->deliver(CloseRequested{});
                     return TRUE;
                   }),
                   this);
  g_object_set_data(G_OBJECT(widget), "pavix-window", window.get());
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key_event), this);
  g_signal_connect(widget, "key-release-event", G_CALLBACK(on_key_event), this);
  // Shown by the web view once it is in place (GtkWebViewImpl::build): mapping
  // the window first would keep the start of the web processes waiting on
  // the window manager.
  return window;
}

// The name of the key's own symbol, as if no modifier were held: Shift+F11
// is still F11, and the keyboard layout names the key ("Escape", "F11", "a").
std::string key_name(guint16 hardware_keycode) {
  guint keyval = 0;
  if (!gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                           hardware_keycode, GdkModifierType(0), 0, &keyval,
                                           nullptr, nullptr, nullptr)) {
    return "Unidentified";
  }
  const char* name = gdk_keyval_name(keyval);
  return name ? name : "Unidentified";
}

gboolean on_key_event(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* platform = static_cast<GtkPlatform*>(data);
  auto* window = static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(widget), "pavix-window"));
  if (platform->web_view() && platform->web_view()->hold_key(event)) return TRUE;
  const bool pressed = event->type == GDK_KEY_PRESS;
  // Alt+Space opens the window menu. This handler runs before the web view,
  // which normally has the keyboard focus, so the page never sees the key.
  // (Window managers that keep Alt+Space for their own menu never pass it on.)
  const bool alt_only =
      (event->state & GDK_MOD1_MASK) && !(event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  if (pressed && alt_only && event->keyval == GDK_KEY_space) {
    return popup_window_menu(widget, reinterpret_cast<const GdkEvent*>(event));
  }
  // F12 belongs to the developer tools, in every mode and whatever has the
  // focus. Taken here, as a browser's shortcut: a key the page leaves
  // unhandled comes back to this window, and would toggle them twice.
  if (event->keyval == GDK_KEY_F12 && platform->web_view()) {
    if (pressed) platform->web_view()->toggle_inspector();
    return TRUE;
  }
  // Keys typed into the page belong to the page and its own script.
  KeyRoute route = KeyRoute::Window;
  if (window->content_has_focus()) route = platform->route_page_key(*event);
  if (route == KeyRoute::Page) return FALSE;
  platform->deliver(KeyInput{key_name(event->hardware_keycode), pressed});
  // A key taken from a foreign document never reaches it. One handed back
  // goes on its way, so the web view learns it came back.
  return route == KeyRoute::Taken ? TRUE : FALSE;
}

// Escape and F11 must reach the tool whatever the page shows. The page
// scripts take them in a document the tool listens to; another document (or
// a frame, or a page whose script failed) cannot, and then the window handles
// them: at once when the document is not one of the tool's, and otherwise
// when the web view hands the key back unhandled. That comes back through
// this window's handler as the very same event, which is how it is told.
KeyRoute GtkPlatform::route_page_key(const GdkEventKey& event) {
  if (event.keyval != GDK_KEY_Escape && event.keyval != GDK_KEY_F11) return KeyRoute::Page;
  if (!web_view_ || !web_view_->shows_own_document()) return KeyRoute::Taken;
  if (event.type != GDK_KEY_PRESS) return KeyRoute::Page;
  const KeySeen seen{event.time, event.hardware_keycode};
  if (key_given_to_page_ && *key_given_to_page_ == seen) {
    key_given_to_page_.reset();
    return KeyRoute::Window;
  }
  key_given_to_page_ = seen;
  return KeyRoute::Page;
}

Result<std::unique_ptr<PlatformWebView>> GtkPlatform::create_web_view(PlatformWindow& window,
                                                                      WebViewConfig config) {
  auto view = std::make_unique<GtkWebViewImpl>(*this, std::move(config));
  if (auto built = view->build(static_cast<GtkWindowImpl&>(window)); !built) {
    return fail(std::move(built).error());
  }
  web_view_ = view.get();
  return std::unique_ptr<PlatformWebView>(std::move(view));
}

void GtkPlatform::deliver(const LoopEvent& event) {
  if (exiting_ || !handler_) return;
  handler_(event, flow_);
  apply_flow();
  if (!std::holds_alternative<EndOfBatch>(event)) schedule_end_of_batch();
}

void GtkPlatform::schedule_end_of_batch() {
  if (exiting_ || batch_open_ || end_of_batch_source_) return;
  // Lower than everything the wake-up brought, so it runs after all of it.
  end_of_batch_source_ = g_idle_add_full(G_PRIORITY_DEFAULT + 1, &GtkPlatform::on_end_of_batch,
                                         this, nullptr);
}

void GtkPlatform::end_batch() {
  batch_open_ = false;
  if (end_of_batch_source_) {
    g_source_remove(end_of_batch_source_);
    end_of_batch_source_ = 0;
  }
  deliver(EndOfBatch{});
  // The replies of the batch go to the page now, in one evaluation.
  if (web_view_) web_view_->flush_scripts();
}

gboolean GtkPlatform::on_end_of_batch(gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  self->end_of_batch_source_ = 0;
  self->end_batch();
  return G_SOURCE_REMOVE;
}

gboolean GtkPlatform::on_deadline(gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  self->deadline_source_ = 0;
  self->deadline_armed_ = {};
  self->deliver(TimerOrMenu{});
  return G_SOURCE_REMOVE;
}

void GtkPlatform::apply_flow() {
  using Kind = ControlFlow::Kind;
  if (flow_.kind == Kind::Exit) {
    exiting_ = true;
    if (main_loop_) g_main_loop_quit(main_loop_);
    return;
  }
  const bool want_timer = flow_.kind == Kind::WaitUntil;
  if (want_timer && deadline_source_ && deadline_armed_ == flow_.until) return;
  if (deadline_source_) {
    g_source_remove(deadline_source_);
    deadline_source_ = 0;
  }
  if (!want_timer) return;
  using namespace std::chrono;
  auto left = ceil<milliseconds>(flow_.until - steady_clock::now()).count();
  if (left < 0) left = 0;
  deadline_armed_ = flow_.until;
  deadline_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::min<long long>(left, G_MAXUINT)),
                                        &GtkPlatform::on_deadline, this, nullptr);
}

// Replies carry whole HTTP bodies and batches of stream data: buffers of
// megabytes, made and dropped many times a second. Above glibc's starting
// threshold each is a fresh mapping whose every page faults on first touch,
// which costs more than the copying itself (dearly so under virtualisation);
// kept in the heap, the same memory serves the next reply.
static void keep_large_buffers_in_heap() {
  constexpr int kLargeBufferBytes = 16 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
  mallopt(M_TRIM_THRESHOLD, kLargeBufferBytes);
}

void GtkPlatform::run(LoopHandler handler) {
  keep_large_buffers_in_heap();
  handler_ = std::move(handler);
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  deliver(TimerOrMenu{});  // the loop's first wake-up
  if (!exiting_) g_main_loop_run(main_loop_);
  exiting_ = false;  // let the teardown through
  handler_(Teardown{}, flow_);
  std::fflush(stdout);
  // Background threads may still hold sockets; end without unwinding them.
  _exit(flow_.exit_code);
}

}  // namespace pavix::gtk_backend

namespace pavix {

std::unique_ptr<Platform> make_gtk_platform() { return std::make_unique<gtk_backend::GtkPlatform>(); }

}  // namespace pavix
