// Saving the open file: through the tool gateway as the user, so the
// approval policy covers the user's saves as it covers an agent's; Ctrl+S
// (Cmd+S) saves from anywhere on the page.

import { useCallback, useEffect, useRef } from "react";
import { ToolGateway } from "../agent/gateway";
import { hasShortcutModifier } from "../core/platform";
import { shortcut } from "../core/shortcuts";
import { isCloudWorkspace } from "../core/state";
import { useApp, useAppStore } from "../kit/useApp";
import { afterSave } from "./editing";
import type { WriteResult } from "./records";

const SAVE_KEY = shortcut("save-file").key;

export const FILE_SAVED = "File saved.";
export const FILE_STAGED = "Staged. Commit it to publish it to GitHub.";

/** The save of the active file; `bump` (the page's refresh) is called after each one that wrote. */
export function useSaveFile(bump: () => void): () => Promise<void> {
  const store = useAppStore();
  const reportFailure = useApp((state) => state.report);
  const saving = useRef(new Set<string>());

  const save = useCallback(async () => {
    const state = store.getState();
    const path = state.activeFile;
    if (path === undefined || !Object.prototype.hasOwnProperty.call(state.dirty, path)) return;
    const file = state.files.find((entry) => entry.path === path);
    // A second save of the same file waits for nothing: it would present the
    // hash the first one is about to replace.
    if (!file || saving.current.has(path)) return;
    const text = state.dirty[path] as string;
    saving.current.add(path);
    try {
      const written = await ToolGateway<WriteResult>(store, "write_file", { path, content: text, expectedHash: file.hash });
      const now = store.getState();
      now.set({
        ...afterSave(now.files, now.dirty, path, text, written.hash),
        notice: isCloudWorkspace(now.workspace) ? FILE_STAGED : FILE_SAVED,
      });
      bump();
    } catch (error) {
      reportFailure(error);
    } finally {
      saving.current.delete(path);
    }
  }, [bump, store, reportFailure]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== SAVE_KEY || event.shiftKey || !hasShortcutModifier(event)) return;
      event.preventDefault();
      void save();
    };
    // Capture: the editor must not see the keys first.
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [save]);

  return save;
}
