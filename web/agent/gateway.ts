// Every tool operation, an agent's or the user's own, goes to the native
// gateway through here: prepared, approved by the user when the policy says
// so, executed, and the editor's open copy of a written file read again.

import { CommandBridge } from "../core/bridge";
import { AppStore, type AppStoreApi } from "../core/store";
import type { FileText, PreparedOperation } from "../core/types";

export const USER_AGENT_ID = "user";
export const UNSAVED_FILE = "This file has unsaved user changes. Save it before allowing the agent to edit it.";
export const USER_DENIED = "User denied this operation.";

const WRITES = new Set(["write_file", "edit_file", "delete_file"]);
const REFRESHED = new Set(["write_file", "edit_file"]);

/** A path as the gateway compares paths: "/"-separated parts without empty or "." parts, in lower case. */
export function pathKey(path: unknown): string {
  return String(path ?? "")
    .split("/")
    .filter((part) => part !== "" && part !== ".")
    .join("/")
    .toLowerCase();
}

function argumentPath(args: Record<string, unknown>): string {
  return pathKey(args.path);
}

function hasUnsavedText(store: AppStoreApi, key: string): boolean {
  return Object.keys(store.getState().dirty).some((path) => pathKey(path) === key);
}

/**
 * Reads the open copy of a written file again, unless it has unsaved text.
 * The write has happened whatever this meets: a failed read leaves the old
 * copy open and is shown, it never fails the tool call (the model would make
 * the change a second time).
 */
async function refreshOpenCopy(store: AppStoreApi, key: string): Promise<void> {
  const open = store.getState().files.find((file) => pathKey(file.path) === key);
  if (!open || store.getState().dirty[open.path] !== undefined) return;
  try {
    const fresh = await CommandBridge<FileText>("file_read", { path: open.path });
    const state = store.getState();
    if (state.dirty[open.path] !== undefined) return;
    if (!state.files.some((file) => file.path === open.path)) return;
    store.setState({ files: state.files.map((file) => (file.path === open.path ? fresh : file)) });
  } catch (error) {
    store.getState().report(error);
  }
}

export async function ToolGateway<T = unknown>(
  tool: string,
  args: Record<string, unknown>,
  agentId: string = USER_AGENT_ID,
  signal?: AbortSignal,
  store: AppStoreApi = AppStore,
): Promise<T> {
  signal?.throwIfAborted();
  const key = argumentPath(args);
  if (agentId !== USER_AGENT_ID && WRITES.has(tool) && hasUnsavedText(store, key)) throw new Error(UNSAVED_FILE);

  const prepared = await CommandBridge<PreparedOperation>("tool_prepare", { tool, args, agentId });
  if (prepared.needsApproval) {
    const approved = await store.getState().ask(prepared, signal);
    if (approved) await CommandBridge("tool_decide", { id: prepared.id, approved: true });
    else {
      // A denial is sent too, so the native side forgets the operation; an
      // entry already gone (a stop empties the table) is no failure of it.
      await CommandBridge("tool_decide", { id: prepared.id, approved: false }).catch(() => undefined);
      // A stop that ended the wait is reported as the stop: the model and
      // the user were not told "denied" for something nobody decided.
      signal?.throwIfAborted();
      throw new Error(USER_DENIED);
    }
  }
  signal?.throwIfAborted();
  const result = await CommandBridge<T>("tool_execute", { id: prepared.id });
  if (REFRESHED.has(tool)) await refreshOpenCopy(store, key);
  return result;
}
