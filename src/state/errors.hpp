#pragma once
// Display texts of lower-level failures (`err`), and the clock (`now`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace quorvane_lib::state {

// "<system description> (os error <n>)".
std::string err(const std::error_code& ec);
std::string err(const std::filesystem::filesystem_error& e);
// The JSON reader's or writer's message; positions as " at line <l> column <c>".
std::string err(const nlohmann::json::exception& e);

// The JSON value naming and the clock live in base; these are the names the
// state's callers know them by.
using base::describe_json;
using base::now;
using base::unix_millis;

}  // namespace quorvane_lib::state
