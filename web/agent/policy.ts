// The front end's copy of the native approval policy. The cloud workspace
// applies it to its own prepared operations; a local workspace's operations
// are decided by the native gateway with the same table.

import type { Settings } from "../core/settings";
import { toolTrait } from "./tools";

/** Whether the user must approve a tool call before it runs. */
export function requiresApproval(
  tool: string,
  settings: Pick<Settings, "permission">,
  environment: string = "local",
): boolean {
  const trait = toolTrait(tool);
  // Publishing a commit from a cloud workspace goes straight to GitHub, so
  // it always asks there, whatever the permission.
  const approval = (environment === "cloud" ? trait?.cloud?.approval : undefined) ?? trait?.approval;
  if (approval === "never") return false;
  // The push rule is the native side's; here a push always asks.
  if (approval === "always" || approval === "push") return true;
  return settings.permission === "ask";
}
