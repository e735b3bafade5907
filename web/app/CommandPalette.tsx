// "Go somewhere": the palette entries of the action list, filtered by their labels.

import "./home.css";
import { ArrowRight, Search, type LucideIcon } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Modal } from "../kit/kit";
import { shortcutLabel } from "../core/platform";
import type { AppStoreApi } from "../core/store";
import { actions } from "./actions";
import { useAppPick, useAppStore } from "../kit/useApp";

export interface PaletteEntry {
  id: string;
  label: string;
  icon: LucideIcon;
  hint?: string;
  run(store: AppStoreApi): void;
}

export const paletteEntries: readonly PaletteEntry[] = actions
  .filter((action) => action.palette)
  .map((action) => ({
    id: action.id,
    label: action.label,
    icon: action.icon,
    ...(action.kind === "command" && action.key ? { hint: shortcutLabel(action.key.toUpperCase()) } : {}),
    run: (store) => action.run(store),
  }));

/** Entries whose label holds the trimmed query, in any case; all for an empty query. */
export function matchingEntries(query: string, entries: readonly PaletteEntry[] = paletteEntries): PaletteEntry[] {
  const needle = query.trim().toLowerCase();
  return entries.filter((entry) => entry.label.toLowerCase().includes(needle));
}

export function CommandPalette() {
  const store = useAppStore();
  const { commandPalette, set } = useAppPick("commandPalette", "set");
  const [query, setQuery] = useState("");
  const matches = matchingEntries(query);
  const close = () => {
    set({ commandPalette: false });
    setQuery("");
  };
  const run = (entry: PaletteEntry) => {
    close();
    entry.run(store);
  };
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const first = matches[0];
    if (first) run(first);
  };

  return (
    <Modal open={commandPalette} onClose={close} title="Go somewhere">
      <form className="search-input" onSubmit={submit}>
        <Search size={16} />
        <input
          autoFocus
          aria-label="Search commands and pages"
          placeholder="Search commands and pages…"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
      </form>
      <div className="palette-list">
        {matches.map((entry) => {
          const Icon = entry.icon;
          return (
            <button key={entry.id} type="button" onClick={() => run(entry)}>
              <Icon size={16} />
              <span>{entry.label}</span>
              {entry.hint ? <kbd>{entry.hint}</kbd> : <ArrowRight size={14} />}
            </button>
          );
        })}
      </div>
      {matches.length === 0 ? <p className="palette-empty">Nothing matches “{query.trim()}”.</p> : null}
    </Modal>
  );
}
