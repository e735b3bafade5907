/*
 * Turns the built-in JSON tool table into a list and answers approval questions from it. The raw
 * bytes are parsed and validated on first use, lookups then scan the list by name, and the
 * approval decision combines a row's rule with the user's permission. A name absent from the list
 * is judged as needing approval.
 */
#include "gateway/policy.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <vector>

// First byte of the linked table, and below it the address just past the last one; their
// difference is the length, so no terminating zero is relied on.
extern "C" const char quorvane_tool_table[];
extern "C" const char quorvane_tool_table_end[];

namespace quorvane_lib::gateway {

namespace {

std::optional<ToolKind> kind_of(std::string_view text) {
  if (text == "file") return ToolKind::file;
  if (text == "command") return ToolKind::command;
  if (text == "git") return ToolKind::git;
  return std::nullopt;
}

std::optional<Approval> approval_of(std::string_view text) {
  if (text == "never") return Approval::never;
  if (text == "permission") return Approval::permission;
  if (text == "always") return Approval::always;
  if (text == "push") return Approval::push;
  return std::nullopt;
}

// The table is part of the build: a row this build cannot read is a fault
// of the build, never of outside input.
std::vector<ToolName> read_table() {
  // With exceptions off, malformed JSON yields a discarded value, which is no object, so it
  // reaches the throw below just as a missing list does.
  const auto table = nlohmann::json::parse(tool_table_json(), nullptr, false);
  const auto rows = table.is_object() ? table.find("tools") : table.end();
  if (rows == table.end() || !rows->is_array()) throw std::logic_error("config/tools.json: no list of tools");
  std::vector<ToolName> tools;
  for (const auto& row : *rows) {
    if (!row.is_object()) throw std::logic_error("config/tools.json: a row that is not an object");
    const std::string name = row.value("name", "");
    const std::string kind_text = row.value("kind", "");
    // The agent runtime answers these itself; they never reach the gateway.
    if (kind_text == "agent") continue;
    const auto kind = kind_of(kind_text);
    const auto approval = approval_of(row.value("approval", ""));
    if (name.empty() || !kind || !approval)
      throw std::logic_error("config/tools.json: a row without name, kind or approval: " + name);
    tools.push_back({name, *kind, *approval});
  }
  return tools;
}

}  // namespace

std::string_view tool_table_json() noexcept {
  return {quorvane_tool_table, static_cast<std::size_t>(quorvane_tool_table_end - quorvane_tool_table)};
}

std::span<const ToolName> tool_names() {
  // Filled on the first call and not changed afterwards, so the pointers find_tool returns stay
  // valid. If read_table throws during a find_tool call, its noexcept ends the program.
  static const std::vector<ToolName> tools = read_table();
  return tools;
}

const ToolName* find_tool(std::string_view name) noexcept {
  for (const auto& tool : tool_names()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

bool requires_approval(std::string_view tool, std::string_view permission) noexcept {
  const ToolName* known = find_tool(tool);
  if (!known) return true;
  switch (known->approval) {
    case Approval::never: return false;
    // A stored "ask" matches neither name, so the result is true; "agent" gives false.
    case Approval::permission: return !(permission == "agent" || permission == "autonomous");
    case Approval::always:
    case Approval::push: return true;
  }
  return true;
}

}  // namespace quorvane_lib::gateway
