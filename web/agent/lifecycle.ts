// The lives of the things a task moves through: each agent, the task's run
// as a whole, and every tool operation on its way through the gateway. Each
// is one table of moves; a move the table does not hold is refused here, so
// the code that drives a life never checks flags to learn whether a stop, a
// pause, a denial or a failure still applies.

import { follow, type Moves } from "../core/moves";
import type { AgentStatus, RunState } from "../core/types";

export type { RunState };

/**
 * One agent. "cancel" is its end by a stop or by the end of its task, "fail"
 * any other end without an answer: a provider's failure, a budget, a loop.
 */
export type AgentMove = "run" | "complete" | "fail" | "cancel";

const AGENT_MOVES: Moves<AgentStatus, AgentMove> = {
  queued: { run: "running", fail: "failed", cancel: "cancelled" },
  running: { complete: "completed", fail: "failed", cancel: "cancelled" },
  // Never set by the runtime; records from elsewhere may carry it.
  waiting: { run: "running", complete: "completed", fail: "failed", cancel: "cancelled" },
  completed: {},
  failed: {},
  cancelled: {},
};

export function agentMove(status: AgentStatus, move: AgentMove): AgentStatus | undefined {
  return follow(AGENT_MOVES, status, move);
}

/**
 * The run of a task: every agent of it works while "running", waits at its
 * next step or tool while "paused", and is ended by "stopped", which nothing
 * leaves: a stopped run is not used again.
 */
export type RunMove = "pause" | "resume" | "stop";

const RUN_MOVES: Moves<RunState, RunMove> = {
  running: { pause: "paused", stop: "stopped" },
  paused: { resume: "running", stop: "stopped" },
  stopped: {},
};

export function runMove(state: RunState, move: RunMove): RunState | undefined {
  return follow(RUN_MOVES, state, move);
}

/**
 * One tool operation after the native side prepared it. It waits for the
 * user only when the policy says so ("ask"; else "clear"). A stop ends it
 * until it is handed over to run; once running, the native side finishes
 * it, and its end is its own ("finish" or "fail"). After a stop, the
 * failures of what was still under way are the stop's, not new ends.
 */
export type OperationState = "prepared" | "waiting" | "approved" | "executing" | "done" | "denied" | "stopped" | "failed";
export type OperationMove = "ask" | "clear" | "approve" | "deny" | "execute" | "finish" | "fail" | "stop";

const OPERATION_MOVES: Moves<OperationState, OperationMove> = {
  prepared: { ask: "waiting", clear: "approved", fail: "failed", stop: "stopped" },
  waiting: { approve: "approved", deny: "denied", fail: "failed", stop: "stopped" },
  approved: { execute: "executing", fail: "failed", stop: "stopped" },
  executing: { finish: "done", fail: "failed" },
  done: {},
  denied: {},
  stopped: {},
  failed: {},
};

export function operationMove(state: OperationState, move: OperationMove): OperationState | undefined {
  return follow(OPERATION_MOVES, state, move);
}

/** A life that keeps its state and says whether each move was taken. */
export class Life<State extends string, Move extends string> {
  private current: State;
  private readonly next: (state: State, move: Move) => State | undefined;

  constructor(initial: State, next: (state: State, move: Move) => State | undefined) {
    this.current = initial;
    this.next = next;
  }

  get state(): State {
    return this.current;
  }

  /** Takes the move when the state allows it; answers whether it did. */
  move(move: Move): boolean {
    const to = this.next(this.current, move);
    if (to === undefined) return false;
    this.current = to;
    return true;
  }
}
