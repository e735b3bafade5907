// The window's keys, written once: the action list binds the modifier keys
// to its actions (web/app/actions.ts), the sidebar's pages take their digits
// from here, the workspace page its save key, and the Settings page lists
// them all.

import { modifierLabel } from "./platform";

export interface Shortcut {
  id: string;
  label: string;
  /** The key pressed with the shortcut modifier. */
  key?: string;
  /** How the Settings page prints a key that is not the modifier and one key. */
  shown?: string;
}

/** The workbench pages' digits, in the sidebar's order. */
export const pageDigits = ["1", "2", "3", "4", "5"] as const;

export const shortcuts: readonly Shortcut[] = [
  { id: "new-conversation", label: "New conversation", key: "n" },
  { id: "open-project", label: "Open project", key: "o" },
  { id: "command-palette", label: "Command palette", key: "k" },
  { id: "workbench-page", label: "Go to a workbench page", shown: `${modifierLabel} + ${pageDigits[0]} – ${pageDigits[4]}` },
  { id: "settings", label: "Settings", key: "," },
  { id: "save-file", label: "Save file", key: "s" },
  { id: "toggle-terminal", label: "Toggle terminal", key: "`" },
  { id: "stop-task", label: "Stop task", shown: "Shift + Esc" },
  { id: "send-message", label: "Send message", shown: "Enter" },
  { id: "new-line", label: "New line", shown: "Shift + Enter" },
];

/** The shortcut of an id the table holds; a missing one is a programmer's error. */
export function shortcut(id: string): Shortcut & { key: string } {
  const found = shortcuts.find((entry) => entry.id === id);
  if (!found?.key) throw new Error(`No shortcut key for ${id}`);
  return found as Shortcut & { key: string };
}

/** The keys as the Settings page prints them. */
export function shortcutKeys(entry: Shortcut): string {
  return entry.shown ?? `${modifierLabel} + ${(entry.key ?? "").toUpperCase()}`;
}
