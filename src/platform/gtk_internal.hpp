#pragma once
// Shared by the GTK 3 / WebKitGTK 4.1 backend's files only: one GLib main
// loop, one window, one web view. Everything runs on the main thread except
// the waker.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hand_off_budget.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/platform.hpp"

namespace pavix::gtk_backend {

class GtkPlatform;

struct CairoRelease {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// A key typed while the web view has the focus goes to the page, is taken
// by the window before the page sees it, or reaches the window as well (a
// key the page handed back unhandled).
enum class KeyRoute { Page, Taken, Window };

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
  // Realizes the window and lays it out at the size it will be shown at,
  // without showing it, so that its content draws offscreen.
  void lay_out_hidden();
  // Shows the window; with `picture` (what its content has drawn) as the
  // first frame when the window system allows (see gtk_window.cpp).
  void show(cairo_surface_t* picture);
  bool content_has_focus() const {
    GtkWidget* focus = gtk_window_get_focus(gtk());
    return focus && content_ && (focus == content_ || gtk_widget_is_ancestor(focus, content_));
  }

  void set_title(const std::string& title) override;
  bool is_fullscreen() const override { return fullscreen_; }
  void set_fullscreen(bool on) override;
  bool is_maximized() const override { return maximized_; }
  void set_maximized(bool on) override {
    maximized_ = on;
    on ? gtk_window_maximize(gtk()) : gtk_window_unmaximize(gtk());
  }
  void minimize() override { gtk_window_iconify(gtk()); }
  void set_inner_size(double w, double h) override;
  void set_outer_position(double x, double y) override;
  void set_always_on_top(bool on) override;
  WindowGeometry geometry() const override;
  std::pair<double, double> max_inner_size() const override;

 private:
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  void set_first_frame(cairo_surface_t* picture);
  static gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer self);

  GtkWidget* widget_;  // a toplevel: GTK owns it
  GtkWidget* content_ = nullptr;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool always_on_top_ = false;
  // The window's background while the first frame stands in for it.
  bool first_frame_set_ = false;
  std::unique_ptr<cairo_pattern_t, CairoRelease> usual_background_;
};

class GtkWebViewImpl final : public PlatformWebView {
 public:
  GtkWebViewImpl(GtkPlatform& platform, WebViewConfig config);
  ~GtkWebViewImpl() override;
  Result<void> build(GtkWindowImpl& window);

  void evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override;
  void evaluate_for_value(const std::string& script,
                          std::function<void(ScriptOutcome)> done) override;
  void after_scripts(std::function<void()> done) override;
  void reload_content() override;
  // Sends the queued scripts to the page at once (the end of a batch).
  void flush_scripts();
  // Opens the web inspector, or closes it when it is open.
  void toggle_inspector();
  // gtk_page_policy.cpp
  bool shows_own_document() const override;
  // Keeps a key typed before the message page has loaded and focused its
  // control; true when the key was kept. The keys go on once it has.
  bool hold_key(const GdkEventKey* event);

 private:
  void connect_page_signals();
  // The window appears once the page has something to show (see
  // gtk_web_view.cpp): once its first load has finished and it has drawn,
  // or at the latest kShowLateMs after the first commit.
  void show_window_when_painted();
  void on_first_commit();
  // "N ms after the page committed", for the diagnostics of the first frame.
  std::string since_commit() const;
  void show_once_drawn();
  static void on_drawn(GObject* view, GAsyncResult* result, gpointer self);
  void show_window(cairo_surface_t* picture = nullptr);
  static gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer self);
  void drop_first_picture();
  // The picture is kept no longer than kPictureLateMs after the window is
  // mapped (see gtk_web_view.cpp).
  static gboolean on_window_mapped(GtkWidget* window, GdkEvent*, gpointer self);
  static gboolean on_picture_late(gpointer self);
  static gboolean on_show_late(gpointer self);
  void hold_keys_until_ready();
  void release_keys();
  static gboolean on_page_late(gpointer self);
  static void on_page_loaded(WebKitWebView*, WebKitLoadEvent load_event, gpointer self);
  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  void add_scripts(WebKitUserContentManager* manager);
  // Before a navigation to the content: the values its document starts with.
  void refresh_document_start_scripts();
  void register_scheme(WebKitWebContext* context);
  static gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  void take_message(JSCValue* value, std::unique_ptr<MessageReply> answer);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  // Links, redirects and new windows leaving the content; console messages
  // (gtk_page_policy.cpp).
  void connect_page_policy();
  // Hands `uri` to the default browser when the user started it and the
  // budget allows; otherwise one diagnostic line says why not.
  void open_in_browser(const char* uri, bool user_started);
  static gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer self);
  // Whether a link the user followed a moment ago is what now leads away;
  // forgets the link either way.
  bool take_followed_link();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  // True for a top-level address that would replace the content once it is in.
  bool leaves_content(const char* uri) const;
  static void on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  // Scripts evaluated without a callback wait here until the batch ends
  // (GtkPlatform::end_batch), then go to the page together, in order (see
  // gtk_web_view.cpp). Every such script is queued while an event is
  // delivered, and every delivery is followed by an end of batch.
  void queue_script(const std::string& script);

  GtkPlatform& platform_;
  WebViewConfig config_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  WebKitUserContentManager* manager_ = nullptr;  // owned by the view
  GtkWindowImpl* window_ = nullptr;
  std::string queued_;
  // To run once the queued scripts have run (after_scripts).
  std::vector<std::function<void()>> after_queued_;
  bool committed_ = false;  // the first top-level document has arrived
  HandOffBudget hand_offs_;
  // When the user last followed a link within the content: should its load
  // be redirected away, that is still the user's navigation.
  std::optional<HandOffBudget::Clock::time_point> followed_link_at_;
  bool holding_keys_ = false;
  std::vector<GdkEvent*> held_keys_;  // owned copies
  guint page_late_source_ = 0;
  bool window_shown_ = false;
  bool drawing_ = false;  // the first load has finished; its picture is on the way
  guint show_late_source_ = 0;
  std::optional<gint64> first_commit_at_;  // monotonic microseconds
  // The page's first picture, shown in the view's place until a frame the
  // view draws shows the page (see gtk_web_view.cpp).
  std::unique_ptr<cairo_surface_t, CairoRelease> first_picture_;
  bool plain_picture_ = false;  // the picture is one colour all over
  guint picture_late_source_ = 0;
  // Ends the wait for the picture when the view goes first.
  GObjectPtr<GCancellable> drawing_cancel_{g_cancellable_new()};
};

class GtkPlatform final : public Platform {
 public:
  Result<void> prepare() override { return ensure_gtk(); }
  Waker waker() override;
  Result<std::vector<MonitorRect>> monitors() override;
  Result<std::unique_ptr<PlatformWindow>> create_window(const WindowAttributes& attrs) override;
  Result<std::unique_ptr<PlatformWebView>> create_web_view(PlatformWindow& window,
                                                           WebViewConfig config) override;
  std::string web_origin(const std::string& url) override;
  Result<IconPixels> decode_icon(const std::string& bytes) override;
  void add_window_menu(PlatformWindow& window, const std::vector<MenuItem>& items,
                       std::function<void(int id)> chosen) override;
  std::unique_ptr<InputWatch> watch_input(int fd, std::function<bool()> readable) override;
  [[noreturn]] void run(LoopHandler handler) override;

  // Hands one event to the loop handler and obeys the control flow it sets.
  void deliver(const LoopEvent& event);
  // Something happened: an end of batch follows once the wake-up is done.
  void schedule_end_of_batch();
  // For callbacks that hand over a whole wake-up's events at once (the
  // waker's WakeUp, a message from the page): events delivered between
  // open_batch and end_batch share the end of batch that end_batch delivers
  // at once, without waiting for another turn of the loop.
  void open_batch() { batch_open_ = true; }
  void end_batch();
  // The web view once it exists, for keys the window handles for it.
  GtkWebViewImpl* web_view() const { return web_view_; }
  // Where a key goes while the web view has the focus.
  KeyRoute route_page_key(const GdkEventKey& event);
  // The window menu's entries, also offered in the page's context menu.
  const std::vector<MenuItem>& menu_items() const { return menu_items_; }
  // Records a menu choice and wakes the loop to carry it out.
  void choose_menu_item(int id);

 private:
  Result<void> ensure_gtk();
  void apply_flow();
  static gboolean on_end_of_batch(gpointer self);
  static gboolean on_deadline(gpointer self);
  static gboolean on_wake(gpointer self);

  std::function<void(int)> menu_chosen_;
  std::vector<MenuItem> menu_items_;
  LoopHandler handler_;
  ControlFlow flow_;
  GMainLoop* main_loop_ = nullptr;
  bool gtk_ready_ = false;
  bool exiting_ = false;
  bool batch_open_ = false;
  GtkWebViewImpl* web_view_ = nullptr;  // owned by the loop state, lives as long as the loop
  struct KeySeen {
    guint32 time = 0;
    guint16 keycode = 0;
    bool operator==(const KeySeen&) const = default;
  };
  std::optional<KeySeen> key_given_to_page_;  // the last Escape or F11 the page was given
  guint end_of_batch_source_ = 0;
  guint deadline_source_ = 0;
  GSource* wake_source_ = nullptr;  // made ready by the waker, from any thread
  std::chrono::steady_clock::time_point deadline_armed_{};
};
// Ends the page's context menu with the window menu's entries (gtk_menu.cpp).
void append_window_menu(GtkPlatform& platform, WebKitContextMenu* menu);

}  // namespace pavix::gtk_backend
