// Stop everything that runs on the user's behalf. In this build no agent
// runtime, chat stream or cloud workspace exists yet, so stopping means
// denying every queued approval and cancelling the native side's requests
// and pending operations.

import { CommandBridge, inDesktopShell } from "../shell/core/bridge";
import { AppStore, type AppStoreApi } from "../shell/core/store";

export function stopAll(store: AppStoreApi = AppStore): void {
  const state = store.getState();
  for (const request of [...state.approvals]) store.getState().decide(request.id, false);
  if (inDesktopShell) CommandBridge("cancel_all").catch((error: unknown) => store.getState().report(error));
}

/** Runs `stopAll` once whenever the store's stop counter changes. */
export function watchStopRequests(store: AppStoreApi = AppStore): () => void {
  return store.subscribe((state, previous) => {
    if (state.stopRequested !== previous.stopRequested) stopAll(store);
  });
}
