import { ToolGateway } from "../agent/gateway";
import { errorText } from "../core/errors";
import type { AppStoreApi } from "../core/store";
import type { GitOutput } from "./records";

/** The changes shown: nothing read yet, a diff, or the reason it could not be read. */
export type DiffState = undefined | { text: string } | { error: string };

// The workspace's changes as `git_diff` shows them, read through the tool
// gateway as the user, or the error that read ended with.
export function readDiff(store: AppStoreApi): Promise<{ text: string } | { error: string }> {
  return ToolGateway<GitOutput>(store, "git_diff", {}).then(
    (answer) => ({ text: typeof answer?.stdout === "string" ? answer.stdout : "" }),
    (error: unknown) => ({ error: errorText(error) }),
  );
}
