// Built by later work; until then the page says so instead of showing
// anything that is not real. The terminal panel is real already.

import "./workspace.css";
import { isCloudWorkspace } from "../shell/core/state";
import { PageUnavailable } from "../shell/kit/kit";
import { useApp } from "../shell/kit/useApp";
import { TerminalPanel } from "../terminal/TerminalPanel";

export default function WorkspacePage() {
  const terminalShown = useApp((state) => state.terminalOpen && !isCloudWorkspace(state.workspace));
  return (
    <>
      <PageUnavailable />
      {terminalShown ? (
        <section className="bottom-panel" aria-label="Terminal">
          <TerminalPanel />
        </section>
      ) : null}
    </>
  );
}
