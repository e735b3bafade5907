// The sign-in screen's one state: ready, or waiting for the browser sign-in
// or for the sign-out, with the last failure it shows. The wait is a life
// with a table of moves, so a second start while one runs changes nothing.

import { follow, type Moves } from "../core/moves";

export type ScreenPhase = "ready" | "signingIn" | "signingOut";
type ScreenMove = "signIn" | "signOut" | "finish";

const SCREEN_MOVES: Moves<ScreenPhase, ScreenMove> = {
  ready: { signIn: "signingIn", signOut: "signingOut" },
  signingIn: { finish: "ready" },
  signingOut: { finish: "ready" },
};

export interface ScreenState {
  phase: ScreenPhase;
  /** What went wrong last; empty once a new attempt starts. */
  failure: string;
}

export const READY: ScreenState = { phase: "ready", failure: "" };

export type ScreenAction =
  | { type: "signIn" }
  | { type: "signOut" }
  /** The wait is over; a failure replaces the one shown. */
  | { type: "finish"; failure?: string }
  /** A failure beside the wait (the cancel of a sign-in), which goes on. */
  | { type: "fail"; failure: string };

export function screenFlow(state: ScreenState, action: ScreenAction): ScreenState {
  if (action.type === "fail") return { ...state, failure: action.failure };
  const phase = follow(SCREEN_MOVES, state.phase, action.type);
  if (phase === undefined) return state;
  if (action.type === "finish") return { phase, failure: action.failure ?? state.failure };
  return { phase, failure: "" };
}

export function waiting(state: ScreenState): boolean {
  return state.phase !== "ready";
}
