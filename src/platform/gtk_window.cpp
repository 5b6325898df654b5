// The native window: attributes, state and geometry.
#include "platform/gtk_internal.hpp"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <cmath>

#include "base/diagnostics.hpp"
#include "base/unicode_text.hpp"

namespace pavix::gtk_backend {

namespace {

bool on_wayland(GtkWidget* widget) { return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget)); }

// Wayland leaves where a window goes and what stays on top to the
// compositor. The window works otherwise, so the run goes on after saying so
// once.
void warn_once(bool& said, const char* what) {
  if (said) return;
  said = true;
  write_error_line(std::string("Warning: Wayland does not let a window ") + what);
}

// Main thread only, like everything that touches the window.
bool said_position = false;
bool said_always_on_top = false;

// Everything the monitors show together, in logical pixels. A window larger
// than that, or placed beyond it, only costs the X server memory (a page can
// ask for 1e9 × 1e9).
GdkRectangle desktop_area(GtkWidget* widget) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle monitor;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &monitor);
    if (i == 0) {
      area = monitor;
    } else {
      gdk_rectangle_union(&area, &monitor, &area);
    }
  }
  if (area.width <= 0 || area.height <= 0) area = GdkRectangle{0, 0, 32767, 32767};
  return area;
}

// Far beyond any title bar; an X property as long as a page can make its
// title (millions of characters) exceeds the request limit, and X then ends
// the connection (BadLength).
constexpr std::size_t kMaxTitleBytes = 4096;

std::string shown_title(const std::string& title) {
  return std::string(utf8_prefix(title, kMaxTitleBytes));
}

int clamped(double v, int low, int high) {
  if (!(v >= low)) return low;  // NaN included
  return v > high ? high : static_cast<int>(std::lround(v));
}

}  // namespace

void GtkWindowImpl::set_outer_position(double x, double y) {
  if (on_wayland(widget_)) {
    warn_once(said_position, "place itself; the position is ignored");
    return;
  }
  const GdkRectangle desktop = desktop_area(widget_);
  gtk_window_move(gtk(), clamped(x, desktop.x, desktop.x + desktop.width - 1),
                  clamped(y, desktop.y, desktop.y + desktop.height - 1));
}

void GtkWindowImpl::set_always_on_top(bool on) {
  if (on && on_wayland(widget_)) {
    warn_once(said_always_on_top, "stay above others; always-on-top is ignored");
    return;
  }
  always_on_top_ = on;
  gtk_window_set_keep_above(gtk(), on);
}

// -------------------------------------------------------------------- window

GtkWindowImpl::GtkWindowImpl() : widget_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  g_signal_connect(widget_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  }
  // The window manager's own menu can put the window above others, or stop.
  if (event->changed_mask & GDK_WINDOW_STATE_ABOVE) {
    self->always_on_top_ = event->new_window_state & GDK_WINDOW_STATE_ABOVE;
  }
  return FALSE;
}

void GtkWindowImpl::apply(const WindowAttributes& attrs) {
  GtkWindow* w = gtk();
  set_title(attrs.title);
  const GdkRectangle desktop = desktop_area(widget_);
  gtk_window_set_default_size(w, clamped(attrs.inner_width, 1, desktop.width),
                              clamped(attrs.inner_height, 1, desktop.height));
  if (attrs.icon) {
    const IconPixels& icon = *attrs.icon;
    auto bytes = GBytesPtr(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    if (pixbuf) gtk_window_set_icon(w, pixbuf.get());
  }
  set_always_on_top(attrs.always_on_top);
  if (attrs.fullscreen) {
    fullscreen_ = true;
    gtk_window_fullscreen(w);
  }
  if (attrs.position) set_outer_position(attrs.position->first, attrs.position->second);
}

void GtkWindowImpl::set_title(const std::string& title) {
  gtk_window_set_title(gtk(), shown_title(title).c_str());
}

void GtkWindowImpl::set_inner_size(double width, double height) {
  const GdkRectangle desktop = desktop_area(widget_);
  gtk_window_resize(gtk(), clamped(width, 1, desktop.width), clamped(height, 1, desktop.height));
  // A hidden window would take the size only when shown; its content is to
  // draw at that size before then.
  if (gtk_widget_get_realized(widget_) && !gtk_widget_get_visible(widget_)) lay_out_hidden();
}

void GtkWindowImpl::lay_out_hidden() {
  gtk_widget_realize(widget_);
  int width = 0, height = 0;
  gtk_window_get_size(gtk(), &width, &height);
  GtkAllocation allocation{0, 0, std::max(width, 1), std::max(height, 1)};
  gtk_widget_size_allocate(widget_, &allocation);
}

void GtkWindowImpl::show(cairo_surface_t* picture) {
  // Fullscreen or maximized, the window appears at a size the picture does
  // not have.
  if (picture && content_ && !fullscreen_ && !maximized_) set_first_frame(picture);
  gtk_widget_show_all(widget_);
}

// Until the toolkit first draws a window that has just appeared (a few
// frames), the X server fills it with the window's background. So for its
// first frame the window's background is a picture of what it will show;
// the usual background comes back once the server has mapped the window,
// for it paints a window's background as it maps it. That is the server's
// own map notice: GDK says the window is mapped, and visible, as soon as it
// asks for the map, while a window manager maps it only some time later,
// and the server would then paint the usual (empty) background. (Wayland
// shows only frames the toolkit drew, and ignores the background.)
void GtkWindowImpl::set_first_frame(cairo_surface_t* picture) {
  GdkWindow* window = gtk_widget_get_window(widget_);
  if (!window || first_frame_set_) return;
  int width = 0, height = 0;
  gtk_window_get_size(gtk(), &width, &height);
  // The window's own depth, or X would not take the picture as its background.
  const cairo_content_t content = gdk_visual_get_depth(gdk_window_get_visual(window)) == 32
                                      ? CAIRO_CONTENT_COLOR_ALPHA
                                      : CAIRO_CONTENT_COLOR;
  cairo_surface_t* frame =
      gdk_window_create_similar_surface(window, content, std::max(width, 1), std::max(height, 1));
  cairo_t* cr = cairo_create(frame);
  GdkRGBA bg;
  if (gtk_style_context_lookup_color(gtk_widget_get_style_context(widget_), "theme_bg_color", &bg)) {
    gdk_cairo_set_source_rgba(cr, &bg);
    cairo_paint(cr);
  }
  GtkAllocation at;
  gtk_widget_get_allocation(content_, &at);
  cairo_set_source_surface(cr, picture, at.x, at.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(frame);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(frame);
  cairo_surface_destroy(frame);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  cairo_pattern_t* usual = gdk_window_get_background_pattern(window);
  usual_background_.reset(usual ? cairo_pattern_reference(usual) : nullptr);
  gdk_window_set_background_pattern(window, pattern);
  G_GNUC_END_IGNORE_DEPRECATIONS
  cairo_pattern_destroy(pattern);
  first_frame_set_ = true;
  if (diagnostics_on()) {
    diag("The window appears with the page's picture as its first frame (" +
         std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  g_signal_connect(widget_, "map-event", G_CALLBACK(&GtkWindowImpl::on_mapped), this);
}

gboolean GtkWindowImpl::on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->first_frame_set_) return FALSE;
  self->first_frame_set_ = false;
  if (diagnostics_on()) diag("The window is mapped: its usual background is back");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gtk_widget_get_window(self->widget_),
                                    self->usual_background_.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  self->usual_background_.reset();
  return FALSE;
}

void GtkWindowImpl::set_fullscreen(bool on) {
  fullscreen_ = on;
  // Plain fullscreen lets the window manager cover the monitor that holds the
  // window, which is the nearest one. Naming the monitor instead makes GDK
  // move the window to that monitor's corner first, and leaving fullscreen
  // would then put it there rather than back where it was.
  on ? gtk_window_fullscreen(gtk()) : gtk_window_unfullscreen(gtk());
}

WindowGeometry GtkWindowImpl::geometry() const {
  WindowGeometry g;
  g.scale_factor = gtk_widget_get_scale_factor(widget_);
  const double s = g.scale_factor;
  int width = 0, height = 0;
  gtk_window_get_size(gtk(), &width, &height);
  g.inner_width = static_cast<std::uint32_t>(width * s);
  g.inner_height = static_cast<std::uint32_t>(height * s);
  GdkRectangle frame{0, 0, width, height};
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget_)) {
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

std::pair<double, double> GtkWindowImpl::max_inner_size() const {
  GdkDisplay* display = gtk_widget_get_display(widget_);
  GdkWindow* gdk_window = gtk_widget_get_window(widget_);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {32767, 32767};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The window manager's frame, known once the window is on screen.
  int frame_width = 0, frame_height = 0;
  if (gdk_window && gtk_widget_get_mapped(widget_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    frame_width = std::max(0, frame.width - width);
    frame_height = std::max(0, frame.height - height);
  }
  return {std::max(1, area.width - frame_width), std::max(1, area.height - frame_height)};
}

}  // namespace pavix::gtk_backend
