// What a user sees the moment the window appears: frames of the window,
// grabbed from the server as xwd grabs them, from the instant it is mapped.
// A blank frame is one colour all over.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace pavix::e2e {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<long> window_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<long> pid;
  if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
  XFree(data);
  return pid;
}

// The window of process `pid` at or below `window` (a window manager's frame
// holds the client a few levels down).
std::optional<Window> client_of(Display* display, Window window, pid_t pid, int depth = 0) {
  if (window_pid(display, window) == pid) return window;
  if (depth == 3) return std::nullopt;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    found = client_of(display, children[i], pid, depth + 1);
  }
  if (children) XFree(children);
  return found;
}

// Waits for the MapNotify, on the root, of the window (or its frame) that
// holds `pid`'s client window.
std::optional<Window> wait_for_map(Display* display, pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!XPending(display)) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify) continue;
    if (auto client = client_of(display, event.xmap.window, pid)) return client;
  }
  return std::nullopt;
}

struct Frame {
  std::size_t colours = 0;  // distinct colours, up to a few
  unsigned long pixel = 0;  // the first one
};

// One frame of `window`: nothing when it could not be grabbed (not viewable
// yet).
std::optional<Frame> grab_frame(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) ||
      attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes,
                            ZPixmap);
  if (!image) return std::nullopt;
  std::set<unsigned long> colours;

  for (int y = 0; y < image->height && colours.size() < 3; y += 2) {
    for (int x = 0; x < image->width && colours.size() < 3; x += 2) {
      colours.insert(XGetPixel(image, x, y));
    }
  }
  XDestroyImage(image);
  return Frame{colours.size(), *colours.begin()};
}

struct Grab {
  int frames = 0;
  int blank = 0;
  long last_blank_ms = -1;  // after the first grab; -1 when none was blank
  unsigned long blank_pixel = 0;  // the colour of the last blank frame
};

// Frames of `window` for `span`, taken one after the other as fast as the
// server hands them out.
Grab grab_frames(Display* display, Window window, std::chrono::milliseconds span) {
  Grab grab;
  std::optional<std::chrono::steady_clock::time_point> first;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    const auto frame = grab_frame(display, window);
    if (!frame) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    ++grab.frames;
    if (frame->colours >= 2) continue;
    ++grab.blank;
    grab.blank_pixel = frame->pixel;
    grab.last_blank_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *first).count();
  }
  return grab;
}

// The line in which pavix says when the page's first picture came, or what
// it says when the window appeared without one.
std::string picture_report(Pavix& p) {
  p.wait_stderr("The page's first picture came", 10s);
  const std::string err = p.err();
  const auto at = err.find("The page's first picture came");
  if (at == std::string::npos) return "the page never drew\n" + err;
  return "the page drew " + err.substr(at + 30, err.find('\n', at) - at - 30);
}

// Runs pavix on `input` and grabs the window's frames from the moment it is
// mapped: none may be blank. The picture the window appears with is let go
// once the page's own frame is on the screen, and nothing goes blank after.
// Each run is cold, as the first on a new machine: no font, shader or media
// caches of its own yet. Returns the run, its window closed.
std::unique_ptr<Pavix> expect_painted_from_the_first_frame(const std::string& input) {
  DisplayPtr display(XOpenDisplay(nullptr), XCloseDisplay);
  EXPECT_TRUE(display);
  if (!display) return nullptr;
  XSetErrorHandler(ignore_x_error);
  XSelectInput(display.get(), DefaultRootWindow(display.get()), SubstructureNotifyMask);
  XSync(display.get(), False);

  TempDir cache;
  RunOptions options;
  options.env["PAVIX_DEBUG"] = "1";
  options.env["XDG_CACHE_HOME"] = cache.path().string();
  auto p = std::make_unique<Pavix>(input, options);
  const auto window = wait_for_map(display.get(), p->pid(), 30s);
  EXPECT_TRUE(window) << "no window mapped\n" << p->err();
  if (!window) return p;
  const Grab grab = grab_frames(display.get(), *window, 1500ms);
  if (p->err().find("the window is shown without its picture") != std::string::npos) {
    // The late path: the window appeared before the page had drawn, and
    // what it showed then says nothing more.
    ADD_FAILURE() << "the window appeared before its picture: " << picture_report(*p);
    command_output("wmctrl -i -c " + std::to_string(*window));
    p->wait_exit();
    return nullptr;
  }
  EXPECT_GT(grab.frames, 5);
  const std::string blank_frames = "of " + std::to_string(grab.frames) + " frames, " +
                                   std::to_string(grab.blank) + " blank, the last " +
                                   std::to_string(grab.last_blank_ms) +
                                   " ms after the first, of pixel value " +
                                   std::to_string(grab.blank_pixel) + "\n" + p->err();
  EXPECT_EQ(grab.blank, 0) << blank_frames;
  EXPECT_TRUE(p->wait_stderr("its first picture is released", 10s)) << p->err();
  command_output("wmctrl -i -c " + std::to_string(*window));
  EXPECT_EQ(p->wait_exit(), 0);
  return p;
}

// The window maps with the page's picture as its background, kept until
// the X server has mapped it: the background was once given back as soon as
// GDK asked for the map, and then the window manager's map, some
// milliseconds later, showed the server's black for the first frame in
// about one run in three. (Mapped at once, the window stayed empty for about
// half a second; mapped a fixed time after the load, for 5 to 7 frames over
// some 30 ms.)
TEST(FirstFrame, MessagePageIsPaintedWhenTheWindowAppears) {
  auto p = expect_painted_from_the_first_frame(line({{"title", "first frame"},
                {"message", "Deploy the release to production now?"},
                {"buttons", {"Cancel", "Deploy"}}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(nlohmann::json::parse(p->out()), nlohmann::json({{"button", "Cancel"}, {"closed", true}}));
}

// A page from a folder is pictured as soon as its load has finished. The
// view's own frame then was drawn before the page came: on a busy machine
// it showed plain white for some hundred milliseconds after the window
// appeared, until the view was kept from showing it.
TEST(FirstFrame, FolderAppIsPaintedWhenTheWindowAppears) {
  TempDir app;
  app.write("index.html", R"(<!doctype html><meta charset="utf-8"><title>Release</title>
<style>body { font: 15px sans-serif; background: #f4f1ea; margin: 24px; }
button { padding: 6px 18px; }</style>
<h1>Release 4.2</h1><p>Three changes are waiting to go out.</p>
<button>Deploy</button> <button>Cancel</button>)");
  auto p = expect_painted_from_the_first_frame(
      line({{"url", "index.html"}, {"contentDir", app.path().string()}, {"title", "first frame"}}));
  ASSERT_TRUE(p);
}

}  // namespace
}  // namespace pavix::e2e
