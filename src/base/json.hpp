#pragma once
// How a JSON value is named in the type and range errors of every reader of
// outside input (command arguments, stored records).

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane_lib::base {

// "integer `5`", "string \"x\"", "map", "sequence", "null", …
std::string describe_json(const nlohmann::json& value);

}  // namespace quorvane_lib::base
