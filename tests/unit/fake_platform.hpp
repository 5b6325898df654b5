#pragma once
// A window and a web view that only record what the loop asks of them, and a
// capture of standard error, for the loop, dispatch and intake tests.
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launch_test_support.hpp"
#include "platform/platform.hpp"

namespace pavix::testing {

class FakeWindow : public PlatformWindow {
 public:
  void set_title(const std::string& t) override {
    if (throw_on_title) throw std::runtime_error("no title for you");
    title = t;
  }
  bool is_fullscreen() const override { return fullscreen; }
  void set_fullscreen(bool on) override { fullscreen = on; }
  bool is_maximized() const override { return maximized; }
  void set_maximized(bool on) override { maximized = on; }
  void minimize() override { ++minimized; }
  void set_inner_size(double w, double h) override { sizes.push_back({w, h}); }
  void set_outer_position(double x, double y) override { positions.push_back({x, y}); }
  void set_always_on_top(bool on) override { on_top = on; }
  WindowGeometry geometry() const override { return geometry_value; }
  std::pair<double, double> max_inner_size() const override { return max_inner; }

  std::string title;
  bool fullscreen = false;
  bool maximized = false;
  int minimized = 0;
  bool on_top = false;
  bool throw_on_title = false;
  std::vector<std::pair<double, double>> sizes;
  std::vector<std::pair<double, double>> positions;
  WindowGeometry geometry_value;
  std::pair<double, double> max_inner{1e6, 1e6};
};

class FakeWebView : public PlatformWebView {
 public:
  void evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override {
    scripts.push_back(script);
    if (done && hold_evaluations) {
      held_evaluations.push_back(std::move(done));
    } else if (done) {
      done(fail_with);
    }
  }
  void evaluate_for_value(const std::string& script, std::function<void(ScriptOutcome)> done) override {
    scripts.push_back(script);
    done(ScriptOutcome{value, fail_with});
  }
  void after_scripts(std::function<void()> done) override {
    if (hold_after_scripts) {
      held_after_scripts.push_back(std::move(done));
    } else {
      done();
    }
  }
  void reload_content() override { ++reloads; }
  bool shows_own_document() const override {
    ++own_document_asks;
    return own_document;
  }

  std::vector<std::string> scripts;
  bool hold_after_scripts = false;  // the page is busy: what it was handed stays with it
  std::vector<std::function<void()>> held_after_scripts;
  bool hold_evaluations = false;  // the page is busy: scripts handed to it wait
  std::vector<std::function<void(std::optional<std::string>)>> held_evaluations;
  int reloads = 0;
  std::optional<std::string> value;
  std::optional<std::string> fail_with;
  bool own_document = true;
  mutable int own_document_asks = 0;
};

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : redirect_(std::make_unique<FdRedirect>(2, pipe_.write_end.get())) {}
  std::string text() {
    if (redirect_) {
      redirect_.reset();
      pipe_.write_end.reset();
      text_ = read_all(pipe_.read_end.get());
    }
    return text_;
  }

 private:
  Pipe pipe_;
  std::unique_ptr<FdRedirect> redirect_;
  std::string text_;
};

// PAVIX_DEBUG set to `value` (removed when nullopt) while it lives; what was
// there before comes back afterwards.
class DebugSwitch {
 public:
  explicit DebugSwitch(std::optional<std::string> value) {
    if (const char* old = std::getenv("PAVIX_DEBUG")) saved_ = old;
    set(value);
  }
  ~DebugSwitch() { set(saved_); }
  DebugSwitch(const DebugSwitch&) = delete;
  DebugSwitch& operator=(const DebugSwitch&) = delete;

 private:
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("PAVIX_DEBUG", value->c_str(), 1);
    } else {
      ::unsetenv("PAVIX_DEBUG");
    }
  }
  std::optional<std::string> saved_;
};

}  // namespace pavix::testing
