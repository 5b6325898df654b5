/*
 * Carries out the page's actions on the window. dispatch_action looks the name up in a table built
 * once, on first use. A miss goes to run_network_action with a NetworkContext built from the
 * dispatch context, and a name that neither of them knows is reported on standard error. Handlers
 * do nothing when the parameters they need are absent.
 */
#include "loop/dispatch.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/contract_texts.hpp"
#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"
#include "bridge/actions.hpp"

namespace pavix {

using nlohmann::json;

namespace {

// setSize and setPosition call this first, so a maximized window is restored before it is resized
// or moved.
void leave_maximized(PlatformWindow& window) {
  if (window.is_maximized()) window.set_maximized(false);
}

// In fullscreen, Escape only leaves fullscreen. Otherwise it stores a dismissed Cancel result
// unless canClose is false (an absent canClose counts as true); store_if_empty keeps any result
// already stored.
void do_escape(const json& msg, DispatchContext& ctx) {
  if (ctx.window.is_fullscreen()) {
    ctx.window.set_fullscreen(false);
    return;
  }
  if (!param_bool(msg, "canClose").value_or(true)) return;
  MessageBoxResult result;
  result.button = "Cancel";
  result.dismissed = true;
  ctx.result.store_if_empty(std::move(result));
}

using Handler = std::function<void(const json&, DispatchContext&)>;

const std::unordered_map<std::string_view, Handler>& action_table() {
  static const std::unordered_map<std::string_view, Handler> table{
      {"toggleFullscreen",
       [](const json&, DispatchContext& c) { c.window.set_fullscreen(!c.window.is_fullscreen()); }},
      {"setFullscreen",
       [](const json& m, DispatchContext& c) {
         if (auto on = param_bool(m, "enabled")) c.window.set_fullscreen(*on);
       }},
      {"minimize", [](const json&, DispatchContext& c) { c.window.minimize(); }},
      {"maximize",
       [](const json&, DispatchContext& c) { c.window.set_maximized(!c.window.is_maximized()); }},
      {"setSize",
       [](const json& m, DispatchContext& c) {
         auto w = param_number(m, "width");
         auto h = param_number(m, "height");
         // Both numbers are needed; with either one absent the action does nothing and the
         // maximized state is left as it was.
         if (!w || !h) return;
         leave_maximized(c.window);
         c.window.set_inner_size(*w, *h);
       }},
      {"setPosition",
       [](const json& m, DispatchContext& c) {
         auto x = param_number(m, "x");
         auto y = param_number(m, "y");
         if (!x || !y) return;
         leave_maximized(c.window);
         c.window.set_outer_position(*x, *y);
       }},
      {"setAlwaysOnTop",
       [](const json& m, DispatchContext& c) {
         if (auto on = param_bool(m, "enabled")) c.window.set_always_on_top(*on);
       }},
      {"escape", do_escape},
      {"setTitle",
       [](const json& m, DispatchContext& c) {
         const json* t = param_member(m, "title");
         if (t && t->is_string()) c.window.set_title(t->get<std::string>());
       }},
      {"test",
       [](const json&, DispatchContext&) {
         write_error_line(std::string(contract::kTestActionReceived));
       }},
  };
  return table;
}

}  // namespace

void dispatch_action(const std::string& action, const json& msg, DispatchContext& ctx) {
  const auto& table = action_table();
  if (auto it = table.find(action); it != table.end()) {
    it->second(msg, ctx);
    return;
  }
  // Reached only for names outside the table; the network actions get the proxy, the resources and
  // the document that sent the action.
  NetworkContext network{ctx.proxy, ctx.resources, ctx.document};
  if (run_network_action(action, msg, network)) return;
  write_error_line(std::string(contract::kUnknownAction) + diagnostic_text(action));
}

}  // namespace pavix
