// Every tool operation, an agent's or the user's own, goes to the native
// gateway through here: prepared, approved by the user when the policy says
// so, executed, and the editor's open copy of a written file read again.

import { CommandBridge } from "../core/bridge";
import type { AppStoreApi } from "../core/store";
import { Life, operationMove, type OperationMove, type OperationState } from "./lifecycle";
import { refreshingTools, writingTools } from "./tools";

export const USER_AGENT_ID = "user";
export const UNSAVED_FILE = "This file has unsaved user changes. Save it before allowing the agent to edit it.";
export const USER_DENIED = "User denied this operation.";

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
    const fresh = await CommandBridge("file_read", { path: open.path });
    const state = store.getState();
    if (state.dirty[open.path] !== undefined) return;
    if (!state.files.some((file) => file.path === open.path)) return;
    store.setState({ files: state.files.map((file) => (file.path === open.path ? fresh : file)) });
  } catch (error) {
    store.getState().report(error);
  }
}

/**
 * One operation's life through the gateway. The task's signal is its stop:
 * from the moment it aborts, whatever the operation still waits for ends as
 * the stop, never as a denial or an expired approval nobody caused.
 */
function operationLife(signal: AbortSignal | undefined) {
  const life = new Life<OperationState, OperationMove>("prepared", operationMove);
  const stop = () => life.move("stop");
  if (signal?.aborted) stop();
  else signal?.addEventListener("abort", stop, { once: true });
  return { life, forget: () => signal?.removeEventListener("abort", stop) };
}

export async function ToolGateway<T = unknown>(
  store: AppStoreApi,
  tool: string,
  args: Record<string, unknown>,
  agentId: string = USER_AGENT_ID,
  signal?: AbortSignal,
): Promise<T> {
  signal?.throwIfAborted();
  const key = argumentPath(args);
  if (agentId !== USER_AGENT_ID && writingTools.has(tool) && hasUnsavedText(store, key)) throw new Error(UNSAVED_FILE);

  const prepared = await CommandBridge("tool_prepare", { tool, args, agentId });
  // A denial is sent for every operation that will not run, so the native
  // side forgets it; an entry already gone (a stop empties the table) is no
  // failure of it.
  const forgetNative = () => CommandBridge("tool_decide", { id: prepared.id, approved: false }).catch(() => undefined);
  const { life, forget } = operationLife(signal);
  try {
    if (prepared.needsApproval && life.move("ask")) {
      const approved = await store.getState().ask(prepared, signal);
      if (approved && life.move("approve")) await CommandBridge("tool_decide", { id: prepared.id, approved: true });
      else if (life.move("deny")) {
        await forgetNative();
        throw new Error(USER_DENIED);
      }
    } else life.move("clear");
    if (!life.move("execute")) {
      // Only a stop keeps an operation that was not denied from running.
      await forgetNative();
      throw signal?.reason;
    }
    // What a tool answers depends on the tool; the caller names it.
    const result = (await CommandBridge("tool_execute", { id: prepared.id })) as T;
    life.move("finish");
    if (refreshingTools.has(tool)) await refreshOpenCopy(store, key);
    return result;
  } catch (error) {
    life.move("fail");
    if (life.state === "stopped") throw signal?.reason;
    throw error;
  } finally {
    forget();
  }
}
