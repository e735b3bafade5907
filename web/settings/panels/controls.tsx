// What the settings panels share: the save step of one control and the
// plain row of a title, a text and an optional control.

import { useCallback, type ReactNode } from "react";
import type { Settings } from "../../core/settings";
import { useAppStore } from "../../kit/useApp";

/** The page's save step: only the changed keys, failures to the error toast. */
export function useSave(): (patch: Partial<Settings>) => Promise<void> {
  const store = useAppStore();
  return useCallback(
    (patch) => {
      const state = store.getState();
      return state.saveSettings(patch).catch((error: unknown) => {
        store.getState().report(error);
        throw error;
      });
    },
    [store],
  );
}

export function quietly(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

export function Row({ title, text, children }: { title: string; text: ReactNode; children?: ReactNode }) {
  return (
    <div className="setting-row">
      <div>
        <span>{title}</span>
        <p>{text}</p>
      </div>
      {children}
    </div>
  );
}
