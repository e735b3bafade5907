// The window's keyboard shortcuts. The handler reads the live store state at
// the moment of the key press, not the state of the last render.

import { Features } from "../core/bridge";
import { navItems } from "./navigation";
import { hasShortcutModifier, isApplePlatform } from "../core/platform";
import { isCloudWorkspace, type AppStoreApi } from "../core/store";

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
  const item = navItems.find((entry) => entry.key === key);
  if (item) {
    event.preventDefault();
    state.set({ page: item.id, commandPalette: false });
    return;
  }
  if (event.shiftKey) return;
  switch (key) {
    case "k":
      event.preventDefault();
      state.set({ commandPalette: !state.commandPalette });
      break;
    case "o":
      event.preventDefault();
      state.openWorkspace().catch((error: unknown) => store.getState().report(error));
      break;
    case "n":
      event.preventDefault();
      try {
        state.newSession("chat");
      } catch (error) {
        state.report(error);
      }
      break;
    case ",":
      event.preventDefault();
      state.set({ page: "settings" });
      break;
    case "`":
      if (Features.terminal && !isCloudWorkspace(state.workspace)) {
        event.preventDefault();
        state.set({ terminalOpen: !state.terminalOpen });
      }
      break;
  }
}
