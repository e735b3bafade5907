#pragma once
// The nine file and checkpoint tools the agent and the workspace page use:
// reading, editing, writing and deleting text files under revision hashes,
// listing a folder, code search, the project files, and checkpoints with
// their restore. Every change is preceded by a checkpoint, so it can be
// undone.
//
// `file_tool` is synchronous: all of its work is blocking file I/O and a
// few database statements. The gateway calls it while holding the shared
// state's `tool_lock` (so two tools never overlap) and runs it on the
// blocking pool, e.g. `co_await base::on_blocking(pool, run)` with a
// named lambda that captures by reference.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/native.hpp"

namespace quorvane_lib::workspace {

inline constexpr std::string_view unsupported_tool_text = "Unsupported file tool";
inline constexpr std::string_view exactly_once_text = "The original text must occur exactly once.";
inline constexpr std::string_view revision_conflict_text = "Revision conflict.";
inline constexpr std::string_view short_query_text = "Search requires at least two characters.";

struct ToolOptions {
  // The clock of the checkpoints the tools store (Unix milliseconds).
  std::function<std::int64_t()> now;  // empty: state::now
};

// Runs the file tool `tool` with its prepared arguments in the workspace
// `root` (the canonical root the gateway checked against the operation's
// own). Who asked (an agent or the user) changes nothing in what a file
// tool does. Answers the tool's JSON result or its error text; any other
// name fails with "Unsupported file tool".
std::expected<nlohmann::json, std::string> file_tool(state::Native& native, const std::filesystem::path& root,
                                                     std::string_view tool, const nlohmann::json& args,
                                                     const ToolOptions& options = {});

// The string argument `key`, or "Missing string: <key>" when it is absent
// or not a string.
std::expected<std::string, std::string> strarg(const nlohmann::json& args, std::string_view key);

}  // namespace quorvane_lib::workspace
