// Shortcuts: the list of the window's keys.

import { shortcutKeys, shortcuts } from "../../core/shortcuts";

export function ShortcutsPanel() {
  return (
    <>
      <h2>A little less clicking</h2>
      <div className="shortcuts-list">
        {shortcuts.map((entry) => (
          <div key={entry.id}>
            <span>{entry.label}</span>
            <kbd>{shortcutKeys(entry)}</kbd>
          </div>
        ))}
      </div>
    </>
  );
}
