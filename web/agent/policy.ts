// The front end's copy of the native approval policy. The cloud workspace
// applies it to its own prepared operations; a local workspace's operations
// are decided by the native gateway with the same table.

import type { Settings } from "../core/settings";

const NEVER = new Set(["read_file", "list_directory", "search_codebase", "git_status", "git_diff", "inspect_project"]);
const ALWAYS = new Set(["execute_command", "run_tests", "delete_file", "git_checkout", "git_push", "restore_checkpoint"]);

/** Whether the user must approve a tool call before it runs. */
export function requiresApproval(
  tool: string,
  settings: Pick<Settings, "permission">,
  environment: string = "local",
): boolean {
  if (NEVER.has(tool)) return false;
  if (ALWAYS.has(tool)) return true;
  // Publishing a commit from a cloud workspace goes straight to GitHub, so
  // it always asks, whatever the permission.
  if (tool === "git_commit" && environment === "cloud") return true;
  return settings.permission === "ask";
}
