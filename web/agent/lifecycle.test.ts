import { agentMove, operationMove, runMove, type AgentMove, type OperationMove, type OperationState, type RunMove, type RunState } from "./lifecycle";
import type { AgentStatus } from "../core/types";
import { scriptedHost, answer } from "./scripted-host";
import { AgentRuntime } from "./runtime";

// The paths that are easy to miss, each as the move it is and where it leads
// (undefined: refused, the state stays).
describe("an agent", () => {
  test.each<[string, AgentStatus, AgentMove, AgentStatus | undefined]>([
    ["starts its run", "queued", "run", "running"],
    ["answers", "running", "complete", "completed"],
    ["meets a provider failure", "running", "fail", "failed"],
    ["is stopped", "running", "cancel", "cancelled"],
    ["is stopped before its run starts", "queued", "cancel", "cancelled"],
    ["cannot complete without running", "queued", "complete", undefined],
    ["is not cancelled after it completed", "completed", "cancel", undefined],
    ["does not fail again once cancelled", "cancelled", "fail", undefined],
    ["does not run again once failed", "failed", "run", undefined],
  ])("%s", (_name, from, move, to) => {
    expect(agentMove(from, move)).toBe(to);
  });
});

describe("a task's run", () => {
  test.each<[string, RunState, RunMove, RunState | undefined]>([
    ["pauses", "running", "pause", "paused"],
    ["resumes", "paused", "resume", "running"],
    ["is stopped while paused", "paused", "stop", "stopped"],
    ["is stopped while running", "running", "stop", "stopped"],
    ["ignores a second pause", "paused", "pause", undefined],
    ["ignores a resume while running", "running", "resume", undefined],
    ["is not resumed after a stop", "stopped", "resume", undefined],
    ["is not paused after a stop", "stopped", "pause", undefined],
  ])("%s", (_name, from, move, to) => {
    expect(runMove(from, move)).toBe(to);
  });

  test.each<[string, (keyof AgentRuntime & RunMove)[], RunState, RunState[]]>([
    ["pause, pause, resume", ["pause", "pause", "resume"], "running", ["paused", "running"]],
    ["stop, then resume and pause", ["stop", "resume", "pause"], "stopped", ["stopped"]],
    ["resume alone", ["resume"], "running", []],
    ["pause, stop, stop", ["pause", "stop", "stop"], "stopped", ["paused", "stopped"]],
  ])("a runtime given %s tells its host only of the moves it took", (_name, moves, state, told) => {
    const host = scriptedHost({ task: [answer("done")] });
    const seen: RunState[] = [];
    host.run = (next) => seen.push(next);
    const runtime = new AgentRuntime(host);
    for (const move of moves) runtime[move]();
    expect(runtime.state).toBe(state);
    expect(runtime.cancelled).toBe(state === "stopped");
    expect(seen).toEqual(told);
  });
});

describe("a tool operation", () => {
  test.each<[string, OperationState, OperationMove, OperationState | undefined]>([
    ["waits for the user", "prepared", "ask", "waiting"],
    ["needs nobody", "prepared", "clear", "approved"],
    ["is approved", "waiting", "approve", "approved"],
    ["is denied", "waiting", "deny", "denied"],
    ["is stopped while it waits", "waiting", "stop", "stopped"],
    ["fails while it waits (an approval that expired)", "waiting", "fail", "failed"],
    ["is stopped between approval and execution", "approved", "stop", "stopped"],
    ["runs once approved", "approved", "execute", "executing"],
    ["finishes what runs, stop or not", "executing", "stop", undefined],
    ["ends with its result", "executing", "finish", "done"],
    ["cannot run unapproved", "waiting", "execute", undefined],
    ["is not denied after a stop", "stopped", "deny", undefined],
    ["is not approved after a stop", "stopped", "approve", undefined],
    ["does not fail after a stop", "stopped", "fail", undefined],
    ["does not run after a stop", "stopped", "execute", undefined],
    ["is not stopped once denied", "denied", "stop", undefined],
  ])("%s", (_name, from, move, to) => {
    expect(operationMove(from, move)).toBe(to);
  });
});
