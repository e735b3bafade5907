// Where the terminal panel sits in the workspace page's bottom panel. The
// terminal view is built apart from this page; until it is plugged in here,
// the slot says that it is not available instead of showing anything that is
// not real.

import { Suspense, type ReactNode } from "react";

export const TERMINAL_UNAVAILABLE = "The terminal is not available in this build yet.";

export function TerminalSlot({ panel }: { panel?: ReactNode }) {
  if (panel) return <Suspense fallback={null}>{panel}</Suspense>;
  return <div className="terminal-empty">{TERMINAL_UNAVAILABLE}</div>;
}
