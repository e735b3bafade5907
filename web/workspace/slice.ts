// The workspace's part of the store: choosing the folder, and its files as
// the editor's tabs hold them.

import { CommandBridge } from "../core/bridge";
import { throwIfBlocked, workspaceReset } from "../core/state";
import type { AppSlice, AppState } from "../core/store";
import type { FileText } from "../core/types";

export type WorkspaceSlice = Pick<AppState, "openWorkspace" | "openFile">;

export function createWorkspaceSlice(): AppSlice<WorkspaceSlice> {
  return (set, get) => {
    const fileReads = new Map<string, Promise<FileText>>();

    return {
      openWorkspace: async (newName) => {
        throwIfBlocked(get());
        set({ choosing: true });
        try {
          const path = await CommandBridge<string | null>("workspace_open", { newName: newName ?? null });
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
          reading = CommandBridge<FileText>("file_read", { path });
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
    };
  };
}
