#pragma once
// The usage log as the Usage page reads it: the newest 10,000 rows, each
// converted strictly (a row that does not hold what the log writer writes
// fails the whole listing rather than showing made-up numbers).

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane_lib::state {

struct Native;
class Statement;

// {cost, failed, input, latency, model, output, provider, time} of the
// statement's current row (columns time, provider, model, input, output,
// cost, latency, failed), or the conversion error.
std::expected<nlohmann::json, std::string> usage_record(const Statement& row);

// Newest first.
std::expected<nlohmann::json, std::string> usage_list(Native& native);

}  // namespace quorvane_lib::state
