#pragma once
// A fast path for the common page message: one JSON object whose members are
// ASCII strings without escapes, integers, true, false or null. nlohmann's
// parser spends most of a call's intake on such a message; this reads it in
// one pass and builds the same value.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavix {

// The object `text` holds, exactly as nlohmann::json::parse gives it (the
// same member types, the last of two members with one name), or nothing when
// the text is anything else, valid or not: the caller then parses it in full.
std::optional<nlohmann::json> read_flat_object(std::string_view text);

}  // namespace pavix
