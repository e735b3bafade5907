// The task flow's part of the store: the approvals an agent waits for, and
// sending, pausing and resuming (the flow itself is `send.ts`, run on this
// store).

import type { AppSlice, AppState } from "../core/store";
import type { ApprovalRequest } from "../core/types";
import { pauseAgent, resumeAgent, sendMessage } from "./send";

export type TaskSlice = Pick<AppState, "ask" | "decide" | "sendMessage" | "pauseAgent" | "resumeAgent">;

export function createTaskSlice(): AppSlice<TaskSlice> {
  return (set, get, store) => ({
    ask: (operation, signal) => {
      if (signal?.aborted) return Promise.resolve(false);
      return new Promise<boolean>((resolve) => {
        let done = false;
        const onAbort = () => {
          if (done) return;
          done = true;
          set({ approvals: get().approvals.filter((entry) => entry.id !== operation.id) });
          resolve(false);
        };
        const request: ApprovalRequest = {
          ...operation,
          resolve: (approved) => {
            signal?.removeEventListener("abort", onAbort);
            if (done) return;
            done = true;
            resolve(approved);
          },
        };
        set({ approvals: [...get().approvals, request] });
        signal?.addEventListener("abort", onAbort, { once: true });
      });
    },

    decide: (id, approved) => {
      const approvals = get().approvals;
      const entry = approvals.find((request) => request.id === id);
      if (!entry) return;
      set({ approvals: approvals.filter((request) => request.id !== id) });
      entry.resolve(approved);
    },

    sendMessage: (text, kind, retryIndex, takeTypedAhead) => sendMessage(store, text, kind, retryIndex, takeTypedAhead),
    pauseAgent: () => pauseAgent(store),
    resumeAgent: () => resumeAgent(store),
  });
}
