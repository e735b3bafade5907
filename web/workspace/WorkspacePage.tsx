// Built by later work; until then the page says so instead of showing
// anything that is not real. Its bottom panel already holds the terminal,
// which the app shell hands in (the terminal sits on a floor above this
// page).

import "./workspace.css";
import { Suspense, type ReactNode } from "react";
import { isCloudWorkspace } from "../shell/core/state";
import { PageUnavailable } from "../shell/kit/kit";
import { useApp } from "../shell/kit/useApp";

export default function WorkspacePage({ terminalPanel }: { terminalPanel?: ReactNode }) {
  const terminalShown = useApp((state) => state.terminalOpen && !isCloudWorkspace(state.workspace));
  return (
    <>
      <PageUnavailable />
      {terminalShown && terminalPanel ? (
        <section className="bottom-panel" aria-label="Terminal">
          <Suspense fallback={null}>{terminalPanel}</Suspense>
        </section>
      ) : null}
    </>
  );
}
