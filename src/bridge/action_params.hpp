#pragma once
// Readers of a page action's parameters. A member of the wrong JSON type
// counts as absent.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace pavix {

// The member `name` of an object message, or nullptr.
const nlohmann::json* param_member(const nlohmann::json& msg, const char* name);
std::optional<bool> param_bool(const nlohmann::json& msg, const char* name);
std::optional<double> param_number(const nlohmann::json& msg, const char* name);
std::string param_text(const nlohmann::json& msg, const char* name, const char* fallback = "");
// A port from 0 to 65535, or the text that rejects the call (out of range,
// fractional, not a number, absent).
Result<std::uint16_t> param_port(const nlohmann::json& msg, const char* name);
// A stream id this run issued (1 up to `last_issued`), or the rejection text.
Result<std::int32_t> param_stream_id(const nlohmann::json& msg, const char* name,
                                     std::uint32_t last_issued);
std::uint64_t param_millis(const nlohmann::json& msg, const char* name);

}  // namespace pavix
