// The checkpoints of the bottom panel: the list, a manual checkpoint and a
// restore, each through the tool gateway as the user.

import { useCallback, useState } from "react";
import { ToolGateway } from "../agent/gateway";
import { CommandBridge } from "../core/bridge";
import { dictionaryOf } from "../core/state";
import { useApp, useAppStore } from "../kit/useApp";
import type { CheckpointSummary, RestoreResult } from "./records";

export const PARTIAL_RESTORE = "This checkpoint was partial: files outside it were not restored.";

/** The list and what changes it; `bump` (the page's refresh) is called after a restore. */
export function useCheckpoints(bump: () => void) {
  const store = useAppStore();
  const reportFailure = useApp((state) => state.report);
  const [checkpoints, setCheckpoints] = useState<CheckpointSummary[]>([]);

  const loadCheckpoints = useCallback(async () => {
    try {
      const list = await CommandBridge("checkpoints_list");
      setCheckpoints(Array.isArray(list) ? list : []);
    } catch (error) {
      reportFailure(error);
    }
  }, [reportFailure]);

  const saveCheckpoint = async () => {
    try {
      await ToolGateway(store, "create_checkpoint", { label: "Manual checkpoint" });
    } catch (error) {
      reportFailure(error);
      return;
    }
    await loadCheckpoints();
  };

  const restore = async (checkpoint: CheckpointSummary) => {
    let answer: RestoreResult;
    try {
      answer = await ToolGateway<RestoreResult>(store, "restore_checkpoint", { id: checkpoint.id });
    } catch (error) {
      reportFailure(error);
      return;
    }
    // Every tab closes, the untouched files too: what is open must be read
    // again from the restored disk. Nothing typed meanwhile can be saved over
    // it, so no unsaved text outlives its tab.
    store.getState().set({
      files: [],
      activeFile: undefined,
      dirty: dictionaryOf({}),
      ...(answer?.truncated === true ? { notice: PARTIAL_RESTORE } : {}),
    });
    bump();
    await loadCheckpoints();
  };

  const clear = useCallback(() => setCheckpoints([]), []);
  return { checkpoints, clearCheckpoints: clear, loadCheckpoints, saveCheckpoint, restoreCheckpoint: restore };
}
