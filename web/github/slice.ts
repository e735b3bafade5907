// GitHub's part of the store: the signed-in account, signing out, and the
// clones (one at a time) with the finished ones waiting to be opened.

import { CommandBridge } from "../core/bridge";
import { errorText } from "../core/errors";
import { newId } from "../core/ids";
import { autoOpenBlocked, CLONE_CANCELLED, throwIfBlocked, workspaceReset } from "../core/state";
import type { AppSlice, AppState, StoreDeps } from "../core/store";
import type { CloneJob, ReadyClone } from "../core/types";
import { readCredentials } from "../settings/slice";

export type GithubSlice = Pick<AppState, "refreshAccount" | "signOut" | "clone" | "cancelClone" | "openClone">;

export function createGithubSlice({ inShell, registry }: StoreDeps): AppSlice<GithubSlice> {
  return (set, get) => ({
    refreshAccount: async () => {
      if (!inShell) return;
      const credentials = await readCredentials(set);
      if (credentials.github !== true) {
        set({ githubUser: undefined });
        return;
      }
      const profile = await CommandBridge("github_profile");
      set({ githubUser: profile });
    },

    signOut: async () => {
      await get().closeCloud();
      if (inShell) await registry.wipe();
      await CommandBridge("github_sign_out");
      await get().refreshAccount();
    },

    clone: async (repo, managed, task = "") => {
      if (get().cloning) return;
      const job: CloneJob = { id: newId(), repo, managed, task: managed ? task.trim() : "" };
      set({ cloning: job });
      try {
        const path = await CommandBridge("github_clone", { id: job.id, repo, managed });
        if (typeof path !== "string") return;
        const entry: ReadyClone = { repo, managed, path, task: job.task };
        set({ cloned: [...get().cloned.filter((clone) => clone.path !== path), entry] });
        const state = get();
        if (!state.cloning?.cancelled && !autoOpenBlocked(state)) await get().openClone(entry);
      } catch (error) {
        if (errorText(error) === CLONE_CANCELLED) set({ notice: CLONE_CANCELLED });
        else get().report(error);
      } finally {
        set({ cloning: undefined });
      }
    },

    cancelClone: () => {
      const job = get().cloning;
      if (!job || job.cancelled) return;
      set({ cloning: { ...job, cancelled: true } });
      CommandBridge("request_cancel", { id: job.id }).catch((error: unknown) => {
        if (get().cloning?.id === job.id) set({ cloning: job });
        get().report(error);
      });
    },

    openClone: async (entry) => {
      throwIfBlocked(get());
      if (!get().cloned.some((clone) => clone.path === entry.path)) return;
      set({ cloned: get().cloned.filter((clone) => clone.path !== entry.path) });
      const path = await CommandBridge("workspace_open_clone", { path: entry.path });
      const patch = workspaceReset(path);
      if (entry.managed) {
        patch.taskDraft = entry.task;
        patch.notice = `${entry.repo} is ready on a new AI task branch. Review your task and press Send to start.`;
      }
      set(patch);
      if (entry.managed) get().newSession("code");
    },
  });
}
