#include "window_menu_support.hpp"

// Only types and constants come from the headers: libX11 is loaded at run
// time, as the test binary links no X library of its own.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace pavix::e2e {
namespace {

struct Xlib {
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  KeySym (*keysym)(const char*) = nullptr;
  KeyCode (*keycode)(Display*, KeySym) = nullptr;
  Status (*send)(Display*, Window, Bool, long, XEvent*) = nullptr;
  int (*flush)(Display*) = nullptr;
  Window (*root)(Display*) = nullptr;

  bool complete() const { return open && close && keysym && keycode && send && flush && root; }
};

template <typename F>
void load(void* lib, F*& into, const char* name) {
  into = reinterpret_cast<F*>(dlsym(lib, name));
}

// Loaded once and kept for the life of the test process.
const Xlib* xlib() {
  static const Xlib loaded = [] {
    Xlib x;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return x;
    load(lib, x.open, "XOpenDisplay");
    load(lib, x.close, "XCloseDisplay");
    load(lib, x.keysym, "XStringToKeysym");
    load(lib, x.keycode, "XKeysymToKeycode");
    load(lib, x.send, "XSendEvent");
    load(lib, x.flush, "XFlush");
    load(lib, x.root, "XDefaultRootWindow");
    return x;
  }();
  return loaded.complete() ? &loaded : nullptr;
}

}  // namespace

bool send_synthetic_keys(const std::string& window_id, const std::vector<std::string>& keys) {
  const Xlib* x = xlib();
  if (!x) return false;
  struct CloseDisplay {
    const Xlib* x;
    void operator()(Display* d) const { x->close(d); }
  };
  std::unique_ptr<Display, CloseDisplay> display(x->open(nullptr), CloseDisplay{x});
  if (!display) return false;
  const Window window = std::strtoul(window_id.c_str(), nullptr, 0);
  bool sent = true;
  for (std::string key : keys) {
    unsigned state = 0;
    if (key.rfind("alt+", 0) == 0) {
      state = Mod1Mask;
      key.erase(0, 4);
    }
    const KeySym symbol = x->keysym(key.c_str());
    if (symbol == NoSymbol) return false;
    XKeyEvent event{};
    event.display = display.get();
    event.window = window;
    event.root = x->root(display.get());
    event.time = CurrentTime;
    event.same_screen = True;
    event.state = state;
    event.keycode = x->keycode(display.get(), symbol);
    event.type = KeyPress;
    sent = sent && x->send(display.get(), window, True, KeyPressMask, reinterpret_cast<XEvent*>(&event));
    event.type = KeyRelease;
    sent = sent && x->send(display.get(), window, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
  }
  x->flush(display.get());
  return sent;
}

}  // namespace pavix::e2e
