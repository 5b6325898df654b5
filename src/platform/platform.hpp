#pragma once
// What the rest of pavix needs of a window system and a web view, and the
// plain records the two sides exchange. The GTK 3 / WebKitGTK 4.1 backend
// lives in the other files of this folder (library pavix_platform_gtk); the
// rest of pavix (pavix_core) never sees GTK, GLib or WebKit, and tests use a
// fake.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"

namespace pavix {

// A monitor's rectangle in desktop pixels.
struct MonitorRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct WindowGeometry {
  std::int32_t x = 0;  // outer top-left corner, physical pixels
  std::int32_t y = 0;
  std::uint32_t inner_width = 0;  // physical pixels
  std::uint32_t inner_height = 0;
  std::uint32_t outer_width = 0;
  std::uint32_t outer_height = 0;
  double scale_factor = 1.0;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
};

// 8-bit RGBA pixels, row by row.
struct IconPixels {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// The failure of an icon file that decoded, but to a pixel format without
// 8-bit samples (any other failure is the decoder's own text).
inline constexpr const char* kUnsupportedPixelFormat = "unsupported pixel format";

struct WindowAttributes {
  std::string title;
  double inner_width = 600;
  double inner_height = 400;
  std::optional<IconPixels> icon;
  bool always_on_top = false;
  bool fullscreen = false;
  std::optional<std::pair<double, double>> position;
};

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual void set_title(const std::string& title) = 0;
  virtual bool is_fullscreen() const = 0;
  // Borderless fullscreen on the monitor nearest to the window, or back.
  virtual void set_fullscreen(bool on) = 0;
  virtual bool is_maximized() const = 0;
  virtual void set_maximized(bool on) = 0;
  virtual void minimize() = 0;
  virtual void set_inner_size(double logical_width, double logical_height) = 0;
  virtual void set_outer_position(double logical_x, double logical_y) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual WindowGeometry geometry() const = 0;
  // The largest logical inner size whose window fits in the work area of
  // the monitor the window is on (panels and docks left out).
  virtual std::pair<double, double> max_inner_size() const = 0;
};

// Outcome of a script evaluation: the value as JSON text, or an error text.
struct ScriptOutcome {
  std::optional<std::string> json_value;
  std::optional<std::string> error;
};

// The way back to the one document that posted a message: its promise in
// the tool's script world, settled by one answer. Dropped unanswered, it
// settles with null (nothing then reaches the page). Main thread only.
class MessageReply {
 public:
  virtual ~MessageReply() = default;
  // Hands `text` to the posting document; a document that is gone by then
  // gets nothing.
  virtual void answer(const std::string& text) = 0;
};

class PlatformWebView {
 public:
  virtual ~PlatformWebView() = default;
  // Evaluates without waiting; `done` (optional) receives the error, if any.
  virtual void evaluate(const std::string& script,
                        std::function<void(std::optional<std::string> error)> done = {}) = 0;
  virtual void evaluate_for_value(const std::string& script,
                                  std::function<void(ScriptOutcome)> done) = 0;
  // Runs `done` on the main thread once every script handed to evaluate so
  // far has run in the page, or can no longer run there.
  virtual void after_scripts(std::function<void()> done) = 0;
  // Shows the run's content again from the start: the message page, or the
  // page last shown.
  virtual void reload_content() = 0;
  // Whether the top-level document, as the web view knows it now (a
  // navigation's target from the moment it starts), is one the tool listens
  // to (WebViewConfig::is_own_document; every document when that is unset).
  virtual bool shows_own_document() const = 0;
};

// A response of the tool's own scheme.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
};

struct DocumentStartScripts {
  std::string page_world;
  std::string tool_world;
};

// Produces one scheme response off the main thread (it reads the file), so it
// must touch no window or web view state.
using SchemeReader = std::function<SchemeResponse()>;

struct WebViewConfig {
  std::string profile_dir;
  // Exactly one of the two: a document given as text, or a start URL.
  std::optional<std::string> document_html;
  std::optional<std::string> start_url;
  // The message channel, as scripts run at the creation of every top-level
  // document that gets it, before the page script: one in the tool's own
  // script world, which hands window.ipc's texts to the "pavixipc" handler
  // and gives the page the answers, and one that gives the page's world
  // window.ipc. The backend only registers the handler; the caller chooses
  // the scripts.
  std::string channel_world_script;
  std::string channel_page_script;
  // Run at the creation of every top-level document, after the channel.
  std::optional<std::string> page_script;
  // URL patterns ("scheme://host/*", any port) of the top-level documents
  // that get the page script and the message channel; empty: all of them.
  std::vector<std::string> script_urls;
  // Called on the main thread before the first document and before each
  // navigation to a document of the content: the scripts that run at the
  // start of that document (the values it starts with), one in the page's
  // world after the message channel and before the page script, one (when
  // not empty) in the tool's own world.
  std::function<DocumentStartScripts()> document_start_scripts;
  // Called on the main thread as each top-level document of the content
  // commits: after every message of the document before it, before any of
  // its own.
  std::function<void()> document_committed;
  // Put before the scripts that run in the page's own world: a first line
  // that stops them where the patterns' missing port let a document in.
  std::string script_guard;
  // Answers requests to pavix://localhost/ when set: called on the main
  // thread once per request, in request order, with the URL and the Range
  // header (empty when none); the reader it returns runs on a background
  // thread and its response goes back on the main thread.
  std::function<SchemeReader(const std::string& url, const std::string& range)> scheme_handler;
  // Each text a document posts through window.ipc.postMessage, with the URL of
  // the frame that posted it, whether that frame is the top-level one, and
  // the way to answer the message.
  std::function<void(const std::string& text, const std::string& sender_url, bool top_frame,
                     std::unique_ptr<MessageReply> reply)>
      message_handler;
  // Whether messages come with a way to answer them (pages that make calls);
  // without, every reply the handler gets is null.
  bool answers_messages = false;
  // True for a URL of the content the tool shows and listens to. Once the
  // first document is in, a top-level load leaving it is refused, and keys
  // that control the window are handled natively while it shows anything else.
  std::function<bool(const std::string& url)> is_own_document;
  // True for a URL of another site the window may show all the same (an
  // identity provider a sign-in passes through). Its documents stay foreign:
  // no page scripts, no messages heard. Unset: none.
  std::function<bool(const std::string& url)> may_visit;
  // Schemes (lower case) of links leaving that content, and of new windows,
  // that go to the user's default browser instead; others are dropped.
  std::vector<std::string> browser_schemes;
  // Each console message of a page, when set (diagnostics), posted to the
  // "pavixconsole" handler by console_script, which runs in the page's world
  // before the page script.
  std::function<void(const std::string& text)> console_handler;
  std::string console_script;
};

// A window menu entry; a tab in the label separates the shortcut hint.
struct MenuItem {
  bool separator = false;
  int id = 0;
  std::string label;
};

// Event kinds the loop handler distinguishes.
struct WakeUp {};  // the waker was called: the application's own events wait
struct CloseRequested {};
struct KeyInput {
  // The unmodified key's name: "Escape", "F11", "a", … ("" when unknown).
  std::string name;
  bool pressed = false;
};
struct EndOfBatch {};
struct Teardown {};
// The web view's page process ended without being asked to (a crash, or
// killed); `reason` says how.
struct WebProcessEnded {
  std::string reason;
};
// The deadline timer ran out or a window menu entry was chosen (and once as
// the loop starts): the handler looks at the deadline and the menu requests.
struct TimerOrMenu {};
// A new top-level document has replaced the one shown (a navigation, a
// reload). Delivered before any message the new document posts.
struct DocumentStarted {};
using LoopEvent = std::variant<WakeUp, CloseRequested, KeyInput, EndOfBatch, Teardown, TimerOrMenu,
                               WebProcessEnded, DocumentStarted>;

// Callable from any thread, any number of times: the loop then delivers a
// WakeUp (calls made before it is delivered may share one).
using Waker = std::function<void()>;

struct ControlFlow {
  enum class Kind { Wait, WaitUntil, Exit };
  Kind kind = Kind::Wait;
  std::chrono::steady_clock::time_point until{};
  int exit_code = 0;

  void wait() { kind = Kind::Wait; }
  void wait_until(std::chrono::steady_clock::time_point t) {
    kind = Kind::WaitUntil;
    until = t;
  }
  void exit(int code) {
    kind = Kind::Exit;
    exit_code = code;
  }
};

using LoopHandler = std::function<void(const LoopEvent&, ControlFlow&)>;

// A descriptor the loop reads itself (standard input in service mode).
class InputWatch {
 public:
  virtual ~InputWatch() = default;
  // While paused nothing is read: what is written waits in the pipe, and
  // its writer blocks once that is full.
  virtual void pause() = 0;
  virtual void resume() = 0;
};

// The native side: one event loop, one window, one web view.
class Platform {
 public:
  virtual ~Platform() = default;
  // Readies the loop on the main thread (connects to the display); fails
  // when there is none to be had.
  virtual Result<void> prepare() = 0;
  virtual Waker waker() = 0;
  // Fails when the display cannot be reached.
  virtual Result<std::vector<MonitorRect>> monitors() = 0;
  virtual Result<std::unique_ptr<PlatformWindow>> create_window(const WindowAttributes& attrs) = 0;
  virtual Result<std::unique_ptr<PlatformWebView>> create_web_view(PlatformWindow& window,
                                                                   WebViewConfig config) = 0;
  // The origin ("scheme://host[:port]") of a document loaded from `url`, as
  // the web view's own URL parser reads it (host case, IP shorthand and
  // international names normalised); empty when it cannot load `url`.
  // The one origin function: the start URL's origin and every sender's are
  // read by it, so the two can never disagree. Main thread only.
  virtual std::string web_origin(const std::string& url) = 0;
  // Decodes the bytes of an image file (PNG, ICO, …, recognised by their
  // content) into RGBA pixels.
  virtual Result<IconPixels> decode_icon(const std::string& bytes) = 0;
  // Adds the window's own menu; `chosen` runs on the main thread with the
  // entry's id, and the loop then gets a wake-up.
  virtual void add_window_menu(PlatformWindow& window, const std::vector<MenuItem>& items,
                               std::function<void(int id)> chosen) = 0;
  // Calls `readable` on the main thread whenever `fd` can be read without
  // waiting (data, its end or an error), as long as the watch lives and is
  // not paused, and then delivers a WakeUp as the waker would; `readable`
  // reads once and returns false when the input is over, which ends the
  // watch. `fd` is left as it is (a descriptor shared with the caller keeps
  // its flags).
  virtual std::unique_ptr<InputWatch> watch_input(int fd, std::function<bool()> readable) = 0;
  // Runs the loop; delivers Teardown after the handler asks to exit and then
  // ends the process with the exit code. Never returns.
  [[noreturn]] virtual void run(LoopHandler handler) = 0;
};

// The GTK 3 / WebKitGTK 4.1 backend.
std::unique_ptr<Platform> make_gtk_platform();

}  // namespace pavix
