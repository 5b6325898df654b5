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

std::uint16_t param_port(const json& msg, const char* name) {
  return static_cast<std::uint16_t>(non_negative_integer(param_member(msg, name)).value_or(0));
}

std::int32_t param_stream_id(const json& msg, const char* name) {
  const json* v = param_member(msg, name);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u >= (std::uint64_t{1} << 63)) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  }
  return 0;
}

std::uint64_t param_millis(const json& msg, const char* name) {
  return non_negative_integer(param_member(msg, name)).value_or(5000);
}

}  // namespace pavix
