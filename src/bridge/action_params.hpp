#pragma once
// Readers of a page action's parameters. A member of the wrong JSON type
// counts as absent.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pavix {

// The member `name` of an object message, or nullptr.
const nlohmann::json* param_member(const nlohmann::json& msg, const char* name);
std::optional<bool> param_bool(const nlohmann::json& msg, const char* name);
std::optional<double> param_number(const nlohmann::json& msg, const char* name);
std::string param_text(const nlohmann::json& msg, const char* name, const char* fallback = "");
std::uint16_t param_port(const nlohmann::json& msg, const char* name);
std::int32_t param_stream_id(const nlohmann::json& msg, const char* name);
std::uint64_t param_millis(const nlohmann::json& msg, const char* name);

}  // namespace pavix
