// The one road of a tool operation to the native gateway, for agents and for
// the user's own clicks alike: prepare it, let the user approve it when the
// policy asks, then execute it. The policy itself lives on the native side;
// nothing here can run an operation that side did not prepare.

import { CommandBridge } from "../shell/core/bridge";
import { AppStore, type AppStoreApi } from "../shell/core/store";
import type { FileText, PreparedOperation } from "../shell/core/types";

export const USER_AGENT_ID = "user";
export const UNSAVED_USER_CHANGES = "This file has unsaved user changes. Save it before allowing the agent to edit it.";
export const USER_DENIED = "User denied this operation.";

const WRITING_TOOLS = new Set(["write_file", "edit_file", "delete_file"]);
const REFRESHING_TOOLS = new Set(["write_file", "edit_file"]);

/** The key two spellings of one path share: empty and "." parts dropped, lower case. */
export function pathKey(path: string): string {
  return path
    .split("/")
    .filter((part) => part !== "" && part !== ".")
    .join("/")
    .toLowerCase();
}

function throwIfAborted(signal: AbortSignal | undefined): void {
  if (!signal?.aborted) return;
  throw signal.reason instanceof Error ? signal.reason : new Error(String(signal.reason ?? "Aborted"));
}

function argPath(args: Record<string, unknown>): string | undefined {
  return typeof args.path === "string" ? args.path : undefined;
}

/** An open copy of a file the tool just changed is read again, unless the user has typed in it. */
async function refreshOpenCopy(store: AppStoreApi, key: string): Promise<void> {
  const state = store.getState();
  const open = state.files.find((file) => pathKey(file.path) === key);
  if (!open || Object.prototype.hasOwnProperty.call(state.dirty, open.path)) return;
  const fresh = await CommandBridge<FileText>("file_read", { path: open.path });
  const now = store.getState();
  if (Object.prototype.hasOwnProperty.call(now.dirty, open.path)) return;
  if (!now.files.some((file) => file.path === open.path)) return;
  store.setState({ files: now.files.map((file) => (file.path === open.path ? fresh : file)) });
}

export async function ToolGateway<T = unknown>(
  tool: string,
  args: Record<string, unknown>,
  agentId: string = USER_AGENT_ID,
  signal?: AbortSignal,
  store: AppStoreApi = AppStore,
): Promise<T> {
  throwIfAborted(signal);
  const path = argPath(args);
  const key = path === undefined ? undefined : pathKey(path);
  if (agentId !== USER_AGENT_ID && key !== undefined && WRITING_TOOLS.has(tool)) {
    const dirty = store.getState().dirty;
    if (Object.keys(dirty).some((open) => pathKey(open) === key)) throw new Error(UNSAVED_USER_CHANGES);
  }
  const prepared = await CommandBridge<PreparedOperation>("tool_prepare", { tool, args, agentId });
  if (prepared.needsApproval === true && prepared.approved !== true) {
    const approved = await store.getState().ask(prepared, signal);
    await CommandBridge("tool_decide", { id: prepared.id, approved });
    if (!approved) throw new Error(USER_DENIED);
  }
  throwIfAborted(signal);
  const result = await CommandBridge<T>("tool_execute", { id: prepared.id });
  if (key !== undefined && REFRESHING_TOOLS.has(tool)) {
    // The change itself succeeded; a failed re-read only leaves the old copy open.
    await refreshOpenCopy(store, key).catch(() => undefined);
  }
  return result;
}
