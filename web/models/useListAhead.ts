// Changes to a list setting (the favourites, the preferred models) that the
// user makes faster than the saves answer: the store holds a list only once
// its save has answered, so a change built on the list as last drawn would
// undo the one still on its way. Each change builds on the newest list.

import { useCallback, useRef } from "react";
import { useAppStore } from "../kit/useApp";

type ListKey = "favorites" | "preferred";

/**
 * Answers a function that applies a change to the newest list of `key` and
 * saves it; the saves run in the order of the changes. The promise rejects
 * with the save's failure, for the caller to report.
 */
export function useListAhead(key: ListKey): (change: (list: readonly string[]) => string[]) => Promise<void> {
  const store = useAppStore();
  const ahead = useRef<string[] | undefined>(undefined);
  return useCallback(
    (change) => {
      const next = change(ahead.current ?? store.getState().settings[key]);
      ahead.current = next;
      return store
        .getState()
        .saveSettings({ [key]: next })
        .catch((error: unknown) => {
          ahead.current = undefined;
          throw error;
        })
        .finally(() => {
          if (ahead.current === next) ahead.current = undefined;
        });
    },
    [key, store],
  );
}
