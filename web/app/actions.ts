// The one list of the things a user can do from anywhere: the command
// palette lists them, the shortcuts run them by their key and the shell's
// buttons run them by id, so each is written once.

import { FolderOpen, Plus, Search, SquareTerminal, type LucideIcon } from "lucide-react";
import { Features } from "../core/bridge";
import { shortcut } from "../core/shortcuts";
import { isCloudWorkspace, type PageId } from "../core/state";
import type { AppState, AppStoreApi } from "../core/store";
import { navItems, otherPages } from "./navigation";

export interface Action {
  id: string;
  label: string;
  icon: LucideIcon;
  /** A page to go to, or a command to run; the palette shows a command's shortcut. */
  kind: "page" | "command";
  /** The key pressed with the shortcut modifier, if the action has a shortcut. */
  key?: string;
  /** The shortcut also acts with Shift held (the page digits). */
  shiftToo?: boolean;
  /** Listed in the command palette. */
  palette: boolean;
  /** False when the action does not apply right now; its shortcut is then left to the page. */
  available?(state: AppState): boolean;
  run(store: AppStoreApi): void;
}

function reported(store: AppStoreApi, act: (state: AppState) => Promise<unknown> | unknown): void {
  try {
    const result = act(store.getState());
    if (result instanceof Promise) result.catch((error: unknown) => store.getState().report(error));
  } catch (error) {
    store.getState().report(error);
  }
}

const workbenchPage = (id: PageId) => (store: AppStoreApi) => store.getState().set({ page: id, commandPalette: false });
const otherPage = (id: PageId) => (store: AppStoreApi) => store.getState().set({ page: id });

// The pages outside the workbench list, in the palette's order.
const laterPages = (["history", "usage", "settings"] as const).flatMap((id) => otherPages.filter((page) => page.id === id));

export const actions: readonly Action[] = [
  ...navItems.map(
    (item): Action => ({
      id: item.id,
      label: item.label,
      icon: item.icon,
      kind: "page",
      key: item.key,
      shiftToo: true,
      palette: true,
      run: workbenchPage(item.id),
    }),
  ),
  ...laterPages.map(
    (page): Action => ({
      id: page.id,
      label: page.label,
      icon: page.icon,
      kind: "page",
      ...(page.id === "settings" ? { key: shortcut("settings").key } : {}),
      palette: true,
      run: otherPage(page.id),
    }),
  ),
  {
    id: "open-project",
    label: shortcut("open-project").label,
    icon: FolderOpen,
    kind: "command",
    key: shortcut("open-project").key,
    palette: true,
    run: (store) => reported(store, (state) => state.openWorkspace()),
  },
  {
    id: "new-conversation",
    label: shortcut("new-conversation").label,
    icon: Plus,
    kind: "command",
    key: shortcut("new-conversation").key,
    palette: true,
    run: (store) => reported(store, (state) => state.newSession("chat")),
  },
  {
    id: "new-session",
    label: "New session",
    icon: Plus,
    kind: "command",
    palette: false,
    run: (store) => reported(store, (state) => state.newSession("code")),
  },
  {
    id: "command-palette",
    label: shortcut("command-palette").label,
    icon: Search,
    kind: "command",
    key: shortcut("command-palette").key,
    palette: false,
    run: (store) => store.getState().set({ commandPalette: !store.getState().commandPalette }),
  },
  {
    id: "toggle-terminal",
    label: shortcut("toggle-terminal").label,
    icon: SquareTerminal,
    kind: "command",
    key: shortcut("toggle-terminal").key,
    palette: false,
    available: (state) => Features.terminal && !isCloudWorkspace(state.workspace),
    run: (store) => store.getState().set({ terminalOpen: !store.getState().terminalOpen }),
  },
];

export function actionById(id: string): Action {
  const action = actions.find((entry) => entry.id === id);
  if (!action) throw new Error(`Unknown action ${id}`);
  return action;
}

/** Runs an action on the given store; its failures are reported. */
export function runAction(id: string, store: AppStoreApi): void {
  actionById(id).run(store);
}
