// The workspace's part of the store: choosing the folder, its files as the
// editor's tabs hold them, and the source control panel's reads of the
// repository and of the agent's push grant.

import { CommandBridge } from "../core/bridge";
import { errorText } from "../core/errors";
import { sourceControlRead, throwIfBlocked, workspaceReset } from "../core/state";
import type { AppSlice, AppState } from "../core/store";
import type { FileText, SourceControlState } from "../core/types";

export type WorkspaceSlice = Pick<AppState, "openWorkspace" | "openFile" | "openSourceControl" | "loadGitState" | "setPushGrant">;

export const READING_REPOSITORY = "Reading repository…";
export const NO_CHANGES = "No changes.";

function filled(text: unknown): string | undefined {
  return typeof text === "string" && text !== "" ? text : undefined;
}

export function createWorkspaceSlice(): AppSlice<WorkspaceSlice> {
  return (set, get) => {
    const fileReads = new Map<string, Promise<FileText>>();
    const panel = (patch: Partial<SourceControlState>) => set({ sourceControl: { ...get().sourceControl, ...patch } });

    return {
      openWorkspace: async (newName) => {
        throwIfBlocked(get());
        set({ choosing: true });
        try {
          const path = await CommandBridge("workspace_open", { newName: newName ?? null });
          if (typeof path === "string" && path !== "") set(workspaceReset(path));
        } finally {
          set({ choosing: false });
        }
      },

      openFile: async (path) => {
        if (get().files.some((file) => file.path === path)) {
          set({ activeFile: path });
          return;
        }
        // A second click while the file is being read waits for the same read,
        // so one path never gets two tabs.
        const workspace = get().workspace;
        const key = `${workspace ?? ""}\n${path}`;
        let reading = fileReads.get(key);
        if (!reading) {
          reading = CommandBridge("file_read", { path });
          fileReads.set(key, reading);
          const forget = () => fileReads.delete(key);
          reading.then(forget, forget);
        }
        const file = await reading;
        // A file of the folder that was open before a switch stays closed.
        if (get().workspace !== workspace) return;
        if (!get().files.some((entry) => entry.path === path)) set({ files: [...get().files, file] });
        set({ activeFile: path });
      },

      openSourceControl: async () => {
        const workspace = get().workspace;
        panel({ open: true, readIn: workspace, git: undefined, text: READING_REPOSITORY });
        try {
          await get().loadGitState();
        } catch (error) {
          if (get().workspace === workspace) panel({ readIn: workspace, git: undefined, text: errorText(error) });
        }
      },

      loadGitState: async () => {
        const workspace = get().workspace;
        const git = await CommandBridge("git_repository_state");
        // The answer about a folder that is no longer open is not shown for
        // the one that is.
        if (get().workspace !== workspace) return;
        const text = filled(git?.status) ?? filled(git?.message) ?? NO_CHANGES;
        panel({ readIn: workspace, git, text });
      },

      setPushGrant: async (enabled) => {
        panel({ working: true });
        try {
          // The remote the user saw is the one granted: a destination that
          // changed since the panel read it is refused on the native side.
          const remote = sourceControlRead(get()).git?.remote;
          await CommandBridge("git_push_permission", { enabled, expectedRemote: typeof remote === "string" ? remote : null });
          panel({ grantOpen: false });
          await get().loadGitState();
        } catch (error) {
          get().report(error);
        } finally {
          panel({ working: false });
        }
      },
    };
  };
}
