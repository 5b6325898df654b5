#include "launch/startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/contract_texts.hpp"
#include "base/diagnostics.hpp"
#include "launch/hints.hpp"
#include "records/options.hpp"
#include "records/parsed_options.hpp"
#include "records/version_lookup.hpp"
#include "base/output_lines.hpp"
#include "base/posix_io.hpp"
#include "records/result.hpp"
#include "launch/stdin_reader.hpp"
#include "page/message_page.hpp"
#include "platform/platform.hpp"
#include "webview/web_view_setup.hpp"
#include "bridge/operations.hpp"
#include "loop/event_loop.hpp"
#include "loop/window_builder.hpp"
#include "loop/window_info.hpp"

namespace pavix {

namespace {

constexpr int kFatalStatus = 101;

// The report, then what to change (when there is something to say).
[[noreturn]] void fatal_report(const std::string& report, const std::string& hint = {}) {
  write_error_line(report);
  if (!hint.empty()) write_error_line("hint: " + hint);
  std::_Exit(kFatalStatus);
}

[[noreturn]] void fatal(std::string_view message, std::string_view description,
                        const std::string& hint = {}) {
  fatal_report(std::string(message) + ": " + std::string(description), hint);
}

MessageBoxOptions read_options(StdinReader& input) {
  auto text = input.read_options_text();
  if (!text) fatal(contract::kReadStdinFailed, text.error(), "the options record must be UTF-8 text");
  OptionsNotes notes;
  auto parsed = parse_options(text.value(), &notes);
  if (!parsed) fatal(contract::kParseInputFailed, parsed.error(), notes.hint);
  for (const std::string& warning : notes.warnings) write_error_line(warning);
  return std::move(parsed).value();
}

// The most the loop reads of standard input in one turn: a batch of lines
// for the page, as large as one script of them (see event_loop.cpp).
constexpr std::size_t kServiceReadBytes = 1 << 20;

// Lines after the options line go to the page, in order; blank ones are
// skipped. False once the input is over.
bool read_service_lines(StdinReader& input, AppEventQueue& events) {
  return input.read_ready(kServiceReadBytes, [&events](std::string line) {
    if (!is_blank(line)) events.post(ServiceMessage{std::move(line)});
  });
}

// The loop reads the lines when they come, and the page has them in the
// same turn. What came with the options line goes with the loop's first
// wake-up. The reading ends quietly at end of input or on a read error.
std::unique_ptr<InputWatch> watch_service_input(Platform& platform,
                                                std::shared_ptr<StdinReader> input,
                                                std::shared_ptr<AppEventQueue> events) {
  if (!read_service_lines(*input, *events)) return nullptr;
  return platform.watch_input(input->fd(), [input, events] {
    events->hold_wake_ups_until_taken();  // the watch hands the loop its WakeUp
    return read_service_lines(*input, *events);
  });
}

// In service mode the caller reads standard output for as long as it serves
// the page. Once no reader is left (the caller ended or closed its end), the
// pipe reports an error condition, and the run ends instead of waiting for
// a user who may not even know the window belongs to anything. A file or a
// terminal never reports one, so the thread then just waits with the process.
void start_output_watch(EventProxy proxy) {
  try {
    std::thread([proxy = std::move(proxy)] {
      pollfd out{result_output_fd(), 0, 0};
      for (;;) {
        const int ready = ::poll(&out, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (out.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      }
      proxy.post(OutputClosed{});
    }).detach();
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread", e.what());
  }
}

// A caller may start the tool with standard output or error closed. Their
// numbers would then go to the next descriptors opened (the display
// connection, an event descriptor), and the result line, the page's requests
// and every message would be written into those. /dev/null keeps them taken.
// A closed standard input is left alone: reading it fails as it should.
void hold_standard_outputs() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) continue;
    if (null_fd == fd) {
      ::fcntl(fd, F_SETFD, 0);  // inherited like any standard stream
    } else {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> deadline_for(
    const std::optional<std::uint64_t>& timeout) {
  if (!timeout) return std::nullopt;
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
  if (*timeout > kLongestTimeoutSeconds) {
    fatal_report("overflow when adding duration to instant", timeout_hint());
  }
  // Only on a machine up for years is the clock's end nearer than that.
  return now + seconds(std::min<std::int64_t>(static_cast<std::int64_t>(*timeout), room));
}

// The deadline on the wall clock, which the page's countdown reads.
std::optional<std::int64_t> epoch_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  if (left.count() > std::numeric_limits<std::int64_t>::max() - now.count()) return std::nullopt;
  return now.count() + left.count();
}

std::optional<DebugInfo> debug_info_for(const MessageBoxOptions& options, const std::string& html) {
  if (!options.debug) return std::nullopt;
  return DebugInfo{html, options.width, options.height, options.autoSize};
}

std::unique_ptr<PlatformWindow> build_window(Platform& platform, const MessageBoxOptions& options) {
  auto attrs = window_attributes(options, platform);
  if (!attrs) fatal_report(attrs.error());  // the monitors could not be read
  auto window = platform.create_window(attrs.value());
  if (!window) fatal(contract::kCreateWindowFailed, window.error());
  return std::move(window).value();
}

void add_menu(Platform& platform, PlatformWindow& window) {
  std::vector<MenuItem> items;
  for (const MenuEntry& entry : window_menu_entries()) {
    items.push_back({entry.separator, entry.id, std::string(entry.label)});
  }
  platform.add_window_menu(window, items, [](int id) { record_menu_command(id); });
}

}  // namespace

int run_startup(const PlatformFactory& make_platform, std::shared_ptr<StdinReader> input) {
  hold_standard_outputs();
  claim_result_output();
  std::signal(SIGPIPE, SIG_IGN);
  if (diagnostics_on()) diag("DEBUG MODE ENABLED (PAVIX_DEBUG environment variable set)");
  const bool diagnostics_at_start = diagnostics_on();

  MessageBoxOptions options = read_options(*input);
  if (diagnostics_at_start) diag(parsed_options_line(options));

  std::unique_ptr<Platform> platform = make_platform();
  // Without a display there can be no window: reported in those words.
  if (auto ready = platform->prepare(); !ready) {
    fatal(contract::kCreateWindowFailed, ready.error(),
          display_hint(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")));
  }
  auto events = std::make_shared<AppEventQueue>(platform->waker());
  EventProxy proxy(events);
  if (options.service && options.url) {
    start_output_watch(proxy);
    send_stdout_lines_through(std::make_shared<OutputLines>(
        result_output_fd(), kOutputLinesBound, [proxy](bool full) { proxy.post(OutputFlow{full}); }));
  }

  std::unique_ptr<PlatformWindow> window = build_window(*platform, options);
  add_menu(*platform, *window);

  auto deadline = deadline_for(options.timeout);
  const std::string page = build_message_page(options, epoch_ms(deadline));
  auto debug_info = debug_info_for(options, page);
  auto result = std::make_shared<ResultSlot>();
  auto pending = std::make_shared<PendingActions>();

  auto created = create_web_view(*platform, *window, options, page, pending, result, debug_info);
  if (!created) {
    fatal(contract::kCreateWebViewFailed, created.error(), web_view_hint(options, created.error()));
  }
  WebViewSetup setup = std::move(created).value();

  // Everything the loop owns lives until the process ends inside run().
  struct Running {
    LoopState state;
    std::unique_ptr<PlatformWindow> window;
    std::unique_ptr<PlatformWebView> view;
  };
  auto running = std::make_shared<Running>();
  LoopState& state = running->state;
  state.events = std::move(events);
  state.proxy = proxy;
  state.window = window.get();
  state.web_view = setup.web_view.get();
  state.close_buttons = options.buttons;
  state.escape_closes = options.escapeCloses;
  state.debug_info = std::move(debug_info);
  state.deadline = deadline;
  state.result = std::move(result);
  state.pending = std::move(pending);
  state.reply_guard = setup.reply_guard;
  state.store = setup.store;
  state.version = [] { return std::optional<std::string>(pavix_version()); };
  state.auto_size = options.autoSize;
  if (options.service) {
    state.service_unrun->input = watch_service_input(*platform, input, state.events);
  }
  running->window = std::move(window);
  running->view = std::move(setup.web_view);
  platform->run([running](const LoopEvent& event, ControlFlow& flow) {
    handle_loop_event(running->state, event, flow);
  });
  __builtin_unreachable();
}

}  // namespace pavix
