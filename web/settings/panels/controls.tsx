// What the settings panels share: the save step of one control and the
// plain row of a title, a text and an optional control.

import type { ReactNode } from "react";
import { AppStore } from "../../core/store";
import type { Settings } from "../../core/settings";

/** The page's save step: only the changed keys, failures to the error toast. */
export function save(patch: Partial<Settings>): Promise<void> {
  const state = AppStore.getState();
  return state.saveSettings(patch).catch((error: unknown) => {
    AppStore.getState().report(error);
    throw error;
  });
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
