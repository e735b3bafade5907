#pragma once
// The approval policy of the tool gateway: which tool operations the user
// must approve before they run, given the permission the user chose. Pure
// functions of their inputs; the gateway reads the settings and applies them.

#include <array>
#include <string_view>

namespace quorvane_lib::gateway {

// Who carries out a tool once it is prepared and approved.
enum class ToolKind {
  file,     // file and checkpoint tools, one at a time under the file-tool lock
  command,  // development commands through the command runner
  git,      // Git tools
};

struct ToolName {
  std::string_view name;
  ToolKind kind;
};

// Every tool the gateway accepts, compared byte for byte.
inline constexpr std::array<ToolName, 17> tool_names{{
    {"read_file", ToolKind::file},
    {"write_file", ToolKind::file},
    {"edit_file", ToolKind::file},
    {"delete_file", ToolKind::file},
    {"list_directory", ToolKind::file},
    {"search_codebase", ToolKind::file},
    {"inspect_project", ToolKind::file},
    {"create_checkpoint", ToolKind::file},
    {"restore_checkpoint", ToolKind::file},
    {"execute_command", ToolKind::command},
    {"run_tests", ToolKind::command},
    {"git_status", ToolKind::git},
    {"git_diff", ToolKind::git},
    {"git_branch", ToolKind::git},
    {"git_commit", ToolKind::git},
    {"git_checkout", ToolKind::git},
    {"git_push", ToolKind::git},
}};

// The entry of a known tool name; nullptr when the name is unknown.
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
