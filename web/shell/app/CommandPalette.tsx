// "Go somewhere": the pages and two commands, filtered by their labels.

import { ArrowRight, ChartColumn, FolderOpen, History, Plus, Search, Settings2, type LucideIcon } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Modal } from "../kit/kit";
import { navItems } from "./navigation";
import { shortcutLabel } from "../core/platform";
import { AppStore } from "../core/store";

export interface PaletteEntry {
  id: string;
  label: string;
  icon: LucideIcon;
  hint?: string;
  run(): void;
}

const goTo = (page: string) => () => AppStore.getState().set({ page });

export const paletteEntries: readonly PaletteEntry[] = [
  ...navItems.map((item) => ({ id: item.id, label: item.label, icon: item.icon, run: goTo(item.id) })),
  { id: "history", label: "History", icon: History, run: goTo("history") },
  { id: "usage", label: "Usage", icon: ChartColumn, run: goTo("usage") },
  { id: "settings", label: "Settings", icon: Settings2, run: goTo("settings") },
  {
    id: "open-project",
    label: "Open project",
    icon: FolderOpen,
    hint: shortcutLabel("O"),
    run: () => {
      const state = AppStore.getState();
      state.openWorkspace().catch(state.report);
    },
  },
  {
    id: "new-conversation",
    label: "New conversation",
    icon: Plus,
    hint: shortcutLabel("N"),
    run: () => {
      const state = AppStore.getState();
      try {
        state.newSession("chat");
      } catch (error) {
        state.report(error);
      }
    },
  },
];

/** Entries whose label holds the trimmed query, in any case; all for an empty query. */
export function matchingEntries(query: string, entries: readonly PaletteEntry[] = paletteEntries): PaletteEntry[] {
  const needle = query.trim().toLowerCase();
  return entries.filter((entry) => entry.label.toLowerCase().includes(needle));
}

export function CommandPalette() {
  const { commandPalette, set } = AppStore();
  const [query, setQuery] = useState("");
  const matches = matchingEntries(query);
  const close = () => {
    set({ commandPalette: false });
    setQuery("");
  };
  const run = (entry: PaletteEntry) => {
    close();
    entry.run();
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
