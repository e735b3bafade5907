// The cloud workspace's part of the store: opening and closing it, and
// following the registry when the workspace opens, changes or goes away
// underneath the store.

import { CommandBridge, installOverrides } from "../core/bridge";
import { AUTH_LOST, CLOUD_PREFIX, isCloudWorkspace, throwIfBlocked, workspaceCleared, workspaceReset } from "../core/state";
import type { AppSlice, AppState, StoreDeps } from "../core/store";
import type { CloudHost } from "../core/types";

export type CloudSlice = Pick<AppState, "openCloud" | "closeCloud">;

export function createCloudSlice({ inShell, registry }: StoreDeps): AppSlice<CloudSlice> {
  return (set, get, store) => {
    let cloudOpen = false;

    const cloudHost = (): CloudHost => ({
      settings: () => get().settings,
      onAuthLost: () => {
        const state = get();
        set({
          loginOpen: true,
          error: AUTH_LOST,
          notice: undefined,
          githubUser: undefined,
          credentials: { ...state.credentials, github: false },
          stopRequested: state.stopRequested + 1,
        });
      },
    });

    registry.subscribe((info) => {
      cloudOpen = info !== undefined;
      const state = get();
      if (info) {
        if (state.workspace === CLOUD_PREFIX + info.repo) set({ cloud: info });
      } else if (isCloudWorkspace(state.workspace) && !state.opening) {
        set(workspaceCleared());
      }
    });

    // Leaving a cloud workspace, however it happens, hands every command back
    // to the native side before anything else can be sent.
    store.subscribe((state, previous) => {
      if (!isCloudWorkspace(previous.workspace) || isCloudWorkspace(state.workspace)) return;
      installOverrides(undefined);
      if (state.cloud) set({ cloud: undefined });
      registry.close().catch(() => {});
    });

    return {
      openCloud: async (repo) => {
        throwIfBlocked(get());
        set({ opening: true });
        try {
          const opened = await registry.open(repo, cloudHost());
          installOverrides(opened.handlers);
          set({ ...workspaceReset(opened.workspace), cloud: opened.info, terminalOpen: false });
        } catch (error) {
          if (!cloudOpen && isCloudWorkspace(get().workspace)) set(workspaceCleared());
          throw error;
        } finally {
          set({ opening: false });
        }
      },

      closeCloud: async () => {
        if (!isCloudWorkspace(get().workspace)) return;
        throwIfBlocked(get());
        const current = inShell ? await CommandBridge("workspace_current") : null;
        set({ ...workspaceCleared(), workspace: current || undefined });
      },
    };
  };
}
