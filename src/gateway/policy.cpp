#include "gateway/policy.hpp"

#include <algorithm>
#include <span>

namespace quorvane_lib::gateway {

namespace {

constexpr std::string_view read_only[] = {"read_file",       "git_diff",        "git_status",
                                          "list_directory",  "search_codebase", "inspect_project"};
constexpr std::string_view always[] = {"execute_command", "run_tests",          "delete_file",
                                       "git_checkout",    "restore_checkpoint", "git_push"};

bool among(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

const ToolName* find_tool(std::string_view name) noexcept {
  for (const auto& tool : tool_names) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

bool requires_approval(std::string_view tool, std::string_view permission) noexcept {
  if (among(tool, read_only)) return false;
  if (among(tool, always) || !find_tool(tool)) return true;
  return !(permission == "agent" || permission == "autonomous");
}

}  // namespace quorvane_lib::gateway
