// Stop everything that runs on the user's behalf: the task's agents, the
// chat stream, every approval still waiting, the cloud workspace's
// operations and the native side's requests, commands and prepared
// operations.

import { CommandBridge, inDesktopShell } from "../core/bridge";
import { connectedCloud } from "../core/cloud";
import { isCloudWorkspace } from "../core/state";
import type { AppStoreApi } from "../core/store";
import type { CloudRegistry } from "../core/types";
import { currentChat, currentRuntime } from "./send";

export function stopAll(store: AppStoreApi, registry: Pick<CloudRegistry, "cancel"> = connectedCloud): void {
  // The runtime first: its signal ends the approvals its agents wait for, so
  // those calls end as stopped rather than as denied.
  currentRuntime()?.stop();
  currentChat()?.abort();
  for (const request of [...store.getState().approvals]) store.getState().decide(request.id, false);
  if (isCloudWorkspace(store.getState().workspace)) registry.cancel();
  if (inDesktopShell) CommandBridge("cancel_all").catch((error: unknown) => store.getState().report(error));
}

/** Runs `stopAll` once whenever the store's stop counter changes. */
export function watchStopRequests(store: AppStoreApi): () => void {
  return store.subscribe((state, previous) => {
    if (state.stopRequested !== previous.stopRequested) stopAll(store);
  });
}
