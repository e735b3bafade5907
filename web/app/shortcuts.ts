// The window's keyboard shortcuts: the shortcut keys of the action list, plus
// the stop of everything. The handler reads the live store state at the
// moment of the key press, not the state of the last render.

import { hasShortcutModifier, isApplePlatform } from "../core/platform";
import type { AppStoreApi } from "../core/store";
import { actions } from "./actions";

export interface ShortcutContext {
  store: AppStoreApi;
  stopAll(): void;
  apple?: boolean;
}

type KeyEvent = Pick<KeyboardEvent, "key" | "shiftKey" | "altKey" | "metaKey" | "ctrlKey" | "isComposing" | "preventDefault">;

export function handleShortcutKey(event: KeyEvent, { store, stopAll, apple = isApplePlatform }: ShortcutContext): void {
  const state = store.getState();
  if (event.isComposing || state.loginOpen) return;
  if (event.key === "Escape" && event.shiftKey) {
    if (state.busy) stopAll();
    return;
  }
  if (!hasShortcutModifier(event, apple) || event.altKey) return;
  const key = event.key.toLowerCase();
  const action = actions.find((entry) => entry.key === key && (!event.shiftKey || entry.shiftToo === true));
  if (!action || (action.available && !action.available(state))) return;
  event.preventDefault();
  action.run(store);
}
