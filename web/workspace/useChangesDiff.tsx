// The diff of the bottom panel's changes tab, read while the tab is shown:
// again after each refresh of the page, for another workspace, and, in a
// cloud workspace, for a new list or a new count of staged changes.

import { useCallback, useEffect, useState } from "react";
import { useApp, useAppStore } from "../kit/useApp";
import { readDiff, type DiffState } from "./diff";

export function useChangesDiff(shown: boolean, refresh: number) {
  const store = useAppStore();
  const workspace = useApp((state) => state.workspace);
  // A cloud workspace's staged changes: a new list or a new count reads the diff again.
  const staged = useApp((state) => state.cloud?.staged);
  const stagedCount = useApp((state) => (Array.isArray(state.cloud?.staged) ? state.cloud.staged.length : 0));
  const [diff, setDiff] = useState<DiffState>(undefined);

  useEffect(() => {
    if (!shown) return;
    let live = true;
    void readDiff(store).then((read) => {
      if (live) setDiff(read);
    });
    return () => {
      live = false;
    };
  }, [shown, workspace, refresh, staged, stagedCount, store]);

  const clearDiff = useCallback(() => setDiff(undefined), []);
  return { diff, clearDiff };
}
