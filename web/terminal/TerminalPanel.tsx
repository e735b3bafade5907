// The "Terminal" tab of the workspace page's bottom panel: one tab per shell
// and one emulator per shell, all mounted, only the shown one visible. The
// emulators come in their own chunk on first use.

import { SquareTerminal, X } from "lucide-react";
import { Suspense, lazy } from "react";
import "./terminal.css";
import { newId } from "../core/ids";
import type { AppData } from "../core/state";
import { EmptyState } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { closeTab } from "./tabs";

const TerminalView = lazy(() => import("./TerminalView"));

export default function TerminalPanel() {
  const store = useAppStore();
  const terminals = useApp((state) => state.terminals);
  const shown = useApp((state) => state.terminalId);
  const set = (patch: Partial<AppData>) => store.getState().set(patch);

  return (
    <div className="terminal-panel">
      <div className="terminal-tabs" role="tablist" aria-label="Shells">
        {terminals.map((id, index) => (
          <div key={id} className={id === shown ? "terminal-tab active" : "terminal-tab"}>
            <button type="button" role="tab" aria-selected={id === shown} onClick={() => set({ terminalId: id })}>
              <SquareTerminal size={13} />
              Shell {index + 1}
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Close shell ${index + 1}`}
              onClick={() => {
                const state = store.getState();
                set(closeTab(state.terminals, state.terminalId, id));
              }}
            >
              <X size={12} />
            </button>
          </div>
        ))}
        <span className="terminal-note muted">Manual terminal · your normal shell permissions</span>
      </div>
      {terminals.length === 0 ? (
        <div className="terminal-empty">
          <EmptyState
            icon={<SquareTerminal size={18} />}
            title="A terminal, right where you need it."
            action={
              <button
                type="button"
                className="secondary-button"
                onClick={() => {
                  const id = newId();
                  set({ terminals: [id], terminalId: id });
                }}
              >
                Start a shell
              </button>
            }
          />
        </div>
      ) : (
        <Suspense fallback={<div className="terminal-loading muted">Starting terminal…</div>}>
          {terminals.map((id) => (
            <div key={id} className="terminal-instance" hidden={id !== shown}>
              <TerminalView id={id} />
            </div>
          ))}
        </Suspense>
      )}
    </div>
  );
}
