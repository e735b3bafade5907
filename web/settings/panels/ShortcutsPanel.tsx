// Shortcuts: the list of the window's keys.

import { modifierLabel } from "../../core/platform";

const SHORTCUTS: [string, string][] = [
  ["New conversation", `${modifierLabel} + N`],
  ["Open project", `${modifierLabel} + O`],
  ["Command palette", `${modifierLabel} + K`],
  ["Go to a workbench page", `${modifierLabel} + 1 – 5`],
  ["Settings", `${modifierLabel} + ,`],
  ["Save file", `${modifierLabel} + S`],
  ["Toggle terminal", `${modifierLabel} + \``],
  ["Stop task", "Shift + Esc"],
  ["Send message", "Enter"],
  ["New line", "Shift + Enter"],
];

export function ShortcutsPanel() {
  return (
    <>
      <h2>A little less clicking</h2>
      <div className="shortcuts-list">
        {SHORTCUTS.map(([label, keys]) => (
          <div key={label}>
            <span>{label}</span>
            <kbd>{keys}</kbd>
          </div>
        ))}
      </div>
    </>
  );
}
