#include "bridge/action_params.hpp"

namespace pavix {

using nlohmann::json;

namespace {

// Integer value of a JSON number that is an integer, as unsigned bits.
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

const json* param_member(const json& msg, const char* name) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(name);
  return it == msg.end() ? nullptr : &*it;
}

std::optional<bool> param_bool(const json& msg, const char* name) {
  const json* v = param_member(msg, name);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<double> param_number(const json& msg, const char* name) {
  const json* v = param_member(msg, name);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::string param_text(const json& msg, const char* name, const char* fallback) {
  const json* v = param_member(msg, name);
  if (v && v->is_string()) return v->get<std::string>();
  return fallback;
}

namespace {

// How a rejected parameter is named: a number as written, anything else by
// its kind (a page's long text has no place in the error).
std::string shown(const json* v) {
  if (!v) return "(none given)";
  if (v->is_number()) return v->dump();
  return std::string("(") + (v->is_string() ? "a string" : v->type_name()) + ")";
}

// A whole number from `low` to `high` (an integral float counts), or nothing.
std::optional<std::uint64_t> whole_in(const json* v, std::uint64_t low, std::uint64_t high) {
  std::optional<std::uint64_t> value = non_negative_integer(v);
  if (v && v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= static_cast<double>(low) && d <= static_cast<double>(high) &&
        d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      value = static_cast<std::uint64_t>(d);
    }
  }
  if (value && *value >= low && *value <= high) return value;
  return std::nullopt;
}

}  // namespace

Result<std::uint16_t> param_port(const json& msg, const char* name) {
  const json* v = param_member(msg, name);
  // Taken whole or not at all: a port that wrapped around would reach a
  // port the page never named.
  if (auto port = whole_in(v, 0, 65535)) return static_cast<std::uint16_t>(*port);
  return fail("Invalid port " + shown(v) + ": a port is a whole number from 0 to 65535");
}

Result<std::int32_t> param_stream_id(const json& msg, const char* name,
                                     std::uint32_t last_issued) {
  const json* v = param_member(msg, name);
  // Only ids this run handed out: any other number must not land on one.
  if (auto id = whole_in(v, 1, last_issued)) return static_cast<std::int32_t>(*id);
  return fail("Stream " + shown(v) + " not found");
}

std::uint64_t param_millis(const json& msg, const char* name) {
  return non_negative_integer(param_member(msg, name)).value_or(5000);
}

}  // namespace pavix
