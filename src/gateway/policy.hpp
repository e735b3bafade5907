#pragma once
// The approval policy of the tool gateway: which tool operations the user
// must approve before they run, given the permission the user chose. The
// tools and their rules are the rows of `config/tools.json`, the one table
// the front end reads too, linked into the program at build time.

#include <span>
#include <string>
#include <string_view>

namespace quorvane_lib::gateway {

// Who carries out a tool once it is prepared and approved.
enum class ToolKind {
  file,     // file and checkpoint tools, one at a time under the file-tool lock
  command,  // development commands through the command runner
  git,      // Git tools
};

// When the user must approve a tool.
enum class Approval {
  never,
  permission,  // unless the user chose "agent" or "autonomous"
  always,
  push,  // the push rule, when the push is prepared
};

struct ToolName {
  std::string name;
  ToolKind kind;
  Approval approval;
};

// The table as it was built in, JSON text.
std::string_view tool_table_json() noexcept;

// Every tool the gateway accepts, in the table's order: its rows that run
// natively. (The tools the agent runtime answers itself never come here.)
std::span<const ToolName> tool_names();

// The entry of a known tool name, compared byte for byte; nullptr when the
// name is unknown.
const ToolName* find_tool(std::string_view name) noexcept;

// Whether the user must approve `tool` under the stored `permission`.
// Read-only tools never ask. Commands, deletions, restores, branch switches
// and pushes always ask. Everything else runs unasked only when the user
// chose "agent" or "autonomous"; any other stored value (the default "ask",
// or one this build does not know) asks, as does an unknown tool. Pushes are
// decided by the push rule when they are prepared; the answer here is the
// safe one for anyone who asks anyway.
bool requires_approval(std::string_view tool, std::string_view permission) noexcept;

}  // namespace quorvane_lib::gateway
