#pragma once
// Display texts of lower-level failures, and the clock every stored time
// comes from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quorvane_lib::state {

// "<system description> (os error <n>)".
std::string err(const std::error_code& ec);
std::string err(const std::filesystem::filesystem_error& e);
// The JSON reader's or writer's message; positions as " at line <l> column <c>".
std::string err(const nlohmann::json::exception& e);

// How a JSON value is named in a type or range error of a reader:
// "integer `5`", "string \"x\"", "map", …
std::string describe_json(const nlohmann::json& value);

// Milliseconds since the Unix epoch; 0 when the clock lies before it.
std::int64_t now();

// The same rule for a given time point (kept separate so it can be tested).
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace quorvane_lib::state
