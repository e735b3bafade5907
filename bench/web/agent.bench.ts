// The agent runtime's hot paths: fitting large tool results to a budget,
// and a long scripted team run (a main agent and 8 subagents, 200 model
// steps), whose memory must stay bounded: each agent's conversation is
// trimmed to the model's context and the session keeps its newest 2,000
// events.
//
// Run from web/:  NODE_OPTIONS=--expose-gc npx vitest bench --run --config ../bench/web/vitest.config.mjs

import { bench, describe } from "vitest";
import { fitResult } from "../../web/agent/fit";
import { AgentRuntime } from "../../web/agent/runtime";
import { answer, call, calls, scriptedHost, type Reply } from "../../web/agent/scripted-host";

const megabyte = "lorem ipsum dolor sit amet ".repeat(40_000).slice(0, 1_000_000);
const listing = Array.from({ length: 500 }, (_, index) => ({
  name: `module-${index}.ts`,
  path: `src/feature/module-${index}.ts`,
  directory: index % 7 === 0,
}));

describe("fitResult at a budget of 1,000", () => {
  bench("a 1 MB string", () => {
    fitResult(megabyte, 1_000);
  });
  bench("a 500-entry directory listing", () => {
    fitResult(listing, 1_000);
  });
});

const MAIN = "Refactor the feature modules";
function childScript(index: number, length: number): Reply[] {
  const steps: Reply[] = [];
  for (let step = 0; step < length - 1; step += 1) {
    const path = `pkg/${index}/file-${step}.ts`;
    const next =
      step % 3 === 2
        ? call("write_file", { path, content: "export const value = 1;\n".repeat(200) })
        : call(step % 3 ? "list_directory" : "read_file", { path });
    steps.push({ content: "Checking the next file.", calls: [next] });
  }
  steps.push(answer(`part ${index} done`));
  return steps;
}

/** Main: 4 subagents, steps of its own, waits, 4 more, more steps, waits, answers. */
function mainScript(first: number, second: number): Reply[] {
  const spawnFour = (first: number) =>
    calls(
      ...[0, 1, 2, 3].map((offset) =>
        call("spawn_agent", { name: `part-${first + offset}`, task: `Part ${first + offset}`, paths: [`pkg/${first + offset}`] }),
      ),
    );
  const waitFour = (first: number): Reply => (_request, host) =>
    calls(...[0, 1, 2, 3].map((offset) => call("wait_agent", { agentId: host.agent(`part-${first + offset}`)?.id })));
  const own = (round: number, length: number) =>
    Array.from({ length }, (_, step) => calls(call("read_file", { path: `src/round-${round}/file-${step}.ts` })));
  return [spawnFour(0), ...own(0, first), waitFour(0), spawnFour(4), ...own(1, second), waitFour(4), answer("refactored")];
}

/** 200 steps by default: 40 of the main agent and 20 of each subagent. */
function teamRun(mainScale = 1, childSteps = 20) {
  const script: Record<string, Reply[]> = { [MAIN]: mainScript(17 * mainScale, 18 * mainScale) };
  for (let index = 0; index < 8; index += 1) script[`Part ${index}`] = childScript(index, childSteps);
  const host = scriptedHost(script, {
    maxIterations: 100,
    maxAgents: 6,
    keepEvents: 2_000,
    keepRequests: false,
    execute: (tool, args) => {
      if (tool === "list_directory") return listing;
      if (tool === "read_file") return { path: args.path, hash: "0".repeat(64), content: megabyte.slice(0, 12_000) };
      return { path: args.path, hash: "1".repeat(64), bytes: 4_800 };
    },
  });
  return { host, runtime: new AgentRuntime(host) };
}

async function measure(mainScale: number, childSteps: number): Promise<void> {
  const gc = (globalThis as { gc?: () => void }).gc;
  gc?.();
  const before = process.memoryUsage().heapUsed;
  const { host, runtime } = teamRun(mainScale, childSteps);
  let peak = before;
  const complete = host.complete;
  host.complete = async (request) => {
    peak = Math.max(peak, process.memoryUsage().heapUsed);
    return complete(request);
  };
  const started = performance.now();
  const result = await runtime.start(MAIN);
  const elapsed = performance.now() - started;
  gc?.();
  const after = process.memoryUsage().heapUsed;
  const mb = (bytes: number) => (bytes / 1_048_576).toFixed(2);
  console.log(
    [
      `team run: ${result}; ${host.steps} model steps, ${host.records.size} agents, ${elapsed.toFixed(0)} ms`,
      `events kept ${host.events.length} (${mb(JSON.stringify(host.events).length)} MB as JSON)`,
      `heap before ${mb(before)} MB, peak seen ${mb(peak)} MB, retained after ${mb(after)} MB${gc ? "" : " (no --expose-gc: figures include garbage)"}`,
    ].join("\n"),
  );
  // Keep the run reachable until the figure is taken.
  void runtime;
}

// The same team at about twice and three and a half times the steps (the
// last one near the shared budget of 700) shows whether memory grows with
// the length of the run once the event list is full.
for (const [mainScale, childSteps] of [
  [1, 20],
  [2, 40],
  [2, 75],
] as const) {
  await measure(mainScale, childSteps);
}

describe("agent runtime", () => {
  bench(
    "a 200-step scripted run with 8 subagents",
    async () => {
      const { runtime } = teamRun();
      await runtime.start(MAIN);
    },
    { iterations: 5, time: 0 },
  );
});
