// For tests: the task flow as the store's actions reach it, with sending only
// recorded and pause and resume run as they are. A test file puts it in
// place of `send.ts` with
//   vi.mock("../agent/send", async (original) => (await import("../agent/recorded-flow")).recordedFlow(await original()));
// and reads the calls from `flow`.

import type * as Send from "./send";

export const flow = { sendMessage: vi.fn(async () => {}), pauseAgent: vi.fn(), resumeAgent: vi.fn() };

export function recordedFlow(actual: typeof Send): typeof Send {
  flow.pauseAgent.mockImplementation(actual.pauseAgent);
  flow.resumeAgent.mockImplementation(actual.resumeAgent);
  return { ...actual, sendMessage: flow.sendMessage, pauseAgent: flow.pauseAgent, resumeAgent: flow.resumeAgent };
}
