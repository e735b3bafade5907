// A host for the agent runtime that answers from a script instead of a
// model, for tests and benchmarks. Replies are keyed by the agent's task text
// and taken in step order; a reply may be a function of the request, so a
// script can read the tool results the runtime sent back.

import type { AgentEvent, AgentRecord, ModelRecord, ToolCall } from "../core/types";
import type { Completion, CompletionRequest } from "../models/types";
import type { AgentHost } from "./runtime";

export type Reply =
  | Partial<Completion>
  | ((request: CompletionRequest, host: ScriptedHost) => Partial<Completion> | Promise<Partial<Completion>>);

export type Executor = (
  tool: string,
  args: Record<string, unknown>,
  agentId: string,
  signal: AbortSignal,
) => unknown | Promise<unknown>;

export interface ScriptOptions {
  maxIterations?: number;
  maxAgents?: number;
  environment?: string;
  /** The model's context in tokens. */
  context?: number;
  execute?: Executor;
  /** Keep only the newest events, as a session does; all of them when absent. */
  keepEvents?: number;
  /** Keep every request; a benchmark turns this off. */
  keepRequests?: boolean;
}

export interface ScriptedRequest {
  task: string;
  step: number;
  request: CompletionRequest;
}

export interface ScriptedHost extends AgentHost {
  events: AgentEvent[];
  /** The streamed pieces, by agent, as the runtime passed them on. */
  tokens: { agentId: string; piece: string }[];
  /** The latest copy of every record, by id. */
  records: Map<string, AgentRecord>;
  requests: ScriptedRequest[];
  executed: { tool: string; args: Record<string, unknown>; agentId: string }[];
  steps: number;
  /** The latest record of the agent with this name. */
  agent(name: string): AgentRecord | undefined;
  /** Settles once the agent with this name has ended, whatever the outcome. */
  ended(name: string): Promise<AgentRecord>;
  /** The tool messages of a request, in order. */
  toolResults(request: CompletionRequest): string[];
}

let callCount = 0;

/** A tool call as a model would return it; a string is used as the argument text as it is. */
export function call(name: string, args: Record<string, unknown> | string = {}): ToolCall {
  callCount += 1;
  return {
    id: `call-${callCount}`,
    type: "function",
    function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) },
  };
}

export function answer(content: string): Partial<Completion> {
  return { content, calls: [] };
}

export function calls(...list: ToolCall[]): Partial<Completion> {
  return { content: "", calls: list };
}

export function testModel(context = 131_072): ModelRecord {
  return {
    id: "test/model",
    name: "Test model",
    provider: "openrouter",
    family: "Test",
    description: "",
    context,
    capabilities: ["tools"],
    pricing: {},
    verifiedAt: 0,
    access: "free",
  };
}

const FINISHED = new Set(["completed", "failed", "cancelled"]);

export function scriptedHost(script: Record<string, Reply[]>, options: ScriptOptions = {}): ScriptedHost {
  const model = testModel(options.context);
  const counters = new Map<string, number>();
  const waiters = new Map<string, ((record: AgentRecord) => void)[]>();
  const tasks = Object.keys(script);
  let clock = 1_000;

  const host: ScriptedHost = {
    events: [],
    tokens: [],
    records: new Map(),
    requests: [],
    executed: [],
    steps: 0,
    environment: options.environment,
    now: () => (clock += 1),
    settings: () => ({ maxIterations: options.maxIterations ?? 24, maxAgents: options.maxAgents ?? 3 }),
    selectModel: async () => ({ model, reason: "scripted: the test model" }),
    async complete(request) {
      host.steps += 1;
      // The task message is the one user message whose text is a script key.
      const task = tasks.find((key) => request.messages.some((message) => message.role === "user" && message.content === key));
      if (task === undefined) throw new Error("No script for this agent.");
      const step = counters.get(task) ?? 0;
      counters.set(task, step + 1);
      if (options.keepRequests !== false) host.requests.push({ task, step, request });
      const reply = script[task]?.[step];
      if (reply === undefined) throw new Error(`The script of "${task}" has no step ${step}.`);
      const made = typeof reply === "function" ? await reply(request, host) : reply;
      if (made.content) request.onToken?.(made.content);
      return { content: made.content ?? "", calls: made.calls ?? [], model: model.id, usage: {} };
    },
    async execute(tool, args, agentId, signal) {
      host.executed.push({ tool, args, agentId });
      return options.execute ? options.execute(tool, args, agentId, signal) : { ok: tool };
    },
    event(event) {
      host.events.push(event);
      const keep = options.keepEvents;
      if (keep !== undefined && host.events.length > keep) host.events.splice(0, host.events.length - keep);
    },
    token(agentId, piece) {
      if (options.keepRequests !== false) host.tokens.push({ agentId, piece });
    },
    changed(record) {
      host.records.delete(record.id);
      host.records.set(record.id, record);
      if (FINISHED.has(record.status)) {
        for (const wake of waiters.get(record.name) ?? []) wake(record);
        waiters.delete(record.name);
      }
    },
    agent(name) {
      return [...host.records.values()].reverse().find((record) => record.name === name);
    },
    ended(name) {
      const known = host.agent(name);
      if (known && FINISHED.has(known.status)) return Promise.resolve(known);
      return new Promise((resolve) => waiters.set(name, [...(waiters.get(name) ?? []), resolve]));
    },
    toolResults(request) {
      return request.messages.filter((message) => message.role === "tool").map((message) => message.content ?? "");
    },
  };
  return host;
}
