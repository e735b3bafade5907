// Changes to a list setting (the favourites, the preferred models) that the
// user makes faster than the saves answer: the store holds a list only once
// its save has answered, so a change built on the list as last drawn would
// undo the one still on its way. Each change builds on the newest list.

import type { AppStoreApi } from "../core/store";

export type ListKey = "favorites" | "preferred";

/** Applies a change to the newest list and saves it; rejects with the save's failure. */
export type ListChange = (change: (list: readonly string[]) => string[]) => Promise<void>;

/**
 * Answers a function that applies a change to the newest list of `key` and
 * saves it; the saves run in the order of the changes. The promise rejects
 * with the save's failure, for the caller to report.
 */
export function listAhead(store: AppStoreApi, key: ListKey): ListChange {
  let ahead: string[] | undefined;
  return (change) => {
    const next = change(ahead ?? store.getState().settings[key]);
    ahead = next;
    return store
      .getState()
      .saveSettings({ [key]: next })
      .catch((error: unknown) => {
        ahead = undefined;
        throw error;
      })
      .finally(() => {
        if (ahead === next) ahead = undefined;
      });
  };
}

/**
 * The list with `key` moved by `offset` places: from `index` when the key is
 * still there (the row as drawn), else from the key's first place; a move
 * past either end changes nothing.
 */
export function movedEntry(list: readonly string[], index: number, key: string, offset: number): string[] {
  const from = list[index] === key ? index : list.indexOf(key);
  const to = from + offset;
  if (from < 0 || to < 0 || to >= list.length) return [...list];
  const next = [...list];
  [next[from], next[to]] = [next[to] as string, key];
  return next;
}
