// The agent of one coding task: a main agent that plans and works through
// tools, and the subagents it delegates to. Each agent asks a model for its
// next step, runs the calls the model returns through the host, feeds the
// results back and ends when the model answers without calls.
//
// Around that loop sit the limits that keep a team bounded: a step budget
// per agent and one shared by the whole task, a context budget per model, one
// retry of an empty reply, a guard against the same calls over and over, a
// cap on concurrent subagents, exclusive write scopes ("leases") and a size
// budget for every result handed to a model.
//
// Everything here runs on the front end's one thread; the team's state (the
// step counter, the leases, the workers) is only changed between awaits, so
// every check sees a consistent picture.

import { z } from "zod";
import type { Settings } from "../core/settings";
import { newId } from "../core/ids";
import { redactSecrets } from "../core/redact";
import type { AgentEvent, AgentEventType, AgentRecord, AgentStatus, ChatMessage, ToolCall } from "../core/types";
import { isObject } from "../core/values";
import type { Complete, RouteChoice } from "../models/types";
import { cutText, fitResult, toolJson } from "./fit";
import { guardPath, inScope, normalizePath } from "./paths";
import { systemPrompt } from "./prompts";
import { agentMove, Life, runMove, type AgentMove, type RunMove, type RunState } from "./lifecycle";
import { agentTools, childToolNames, offers, writingTools } from "./tools";

export const SHARED_BUDGET = "Shared inference budget reached.";
export const EMPTY_RESPONSE = "The model returned an empty response. Try again or choose another model.";
export const REPEATED_CALLS = "The agent repeated the same unsuccessful tool calls. Stopped to prevent a loop.";
export const CONTEXT_EXCEEDED = "Context exceeds this model limit; narrow the task.";
export const ITERATION_LIMIT = "Iteration limit reached. Review progress and start a focused follow-up task.";
export const BAD_ARGUMENTS =
  "Tool arguments were not a valid JSON object. The call may have been cut off by the output token limit; send smaller arguments.";
export const UNKNOWN_CHILD = "Unknown child agent.";
export const NOT_IN_CLOUD = "This tool is not available in a cloud workspace: nothing can be run, pushed or branched here.";
export const UNKNOWN_TOOL = "Unknown tool.";
export const OUTSIDE_SCOPE = "Child agent cannot write outside its assigned paths.";
export const LEASED = "File is leased to a child agent. Wait for its result before integrating.";
export const CHILD_TOOL =
  "Child agents cannot run commands, delete files, or change Git history. Return findings to the main agent.";
export const NO_GRANDCHILDREN = "Child agents cannot launch more agents.";
export const AGENT_LIMIT = "Concurrent agent limit reached. Wait for an agent first.";
export const WHOLE_WORKSPACE = "Child write scopes must be specific workspace paths.";
export const scopeTaken = (scope: string) => `Write scope already owned by another agent: ${scope}`;
export const TEAM_RESULTS =
  "Your team returned these results. Review relevant changes and integrate before completing: ";
export const AGENT_FAILED = "Agent failed: ";

/** Everything the runtime needs from the program around it. */
export interface AgentHost {
  /** Read afresh at every use, so limit changes apply to a running task. */
  settings: () => Pick<Settings, "maxIterations" | "maxAgents">;
  /** "local" unless given. */
  environment?: string;
  selectModel: (task: string, needsTools: boolean) => Promise<RouteChoice>;
  /** One streamed completion (the stream client, as it is); rejects with the signal's reason when aborted. */
  complete: Complete;
  /** Runs one tool through the gateway under the task's signal; answers its result or fails with an error text. */
  execute: (tool: string, args: Record<string, unknown>, agentId: string, signal: AbortSignal) => Promise<unknown>;
  event: (event: AgentEvent) => void;
  /**
   * Each streamed piece of an agent's answer, as the model sent it. Pieces
   * are shown only, never stored; the host redacts each agent's stream as
   * one text, since a secret may be split across pieces.
   */
  token: (agentId: string, piece: string) => void;
  /** A copy of a record at each status change. */
  changed: (record: AgentRecord) => void;
  /** The run's new state after each pause, resume and stop that was taken. */
  run?: (state: RunState) => void;
  /** Milliseconds since the Unix epoch; the system clock unless given. */
  now?: () => number;
}

interface Worker {
  record: AgentRecord;
  promise: Promise<string>;
}

/** The messages of one agent, and how many of them are earlier conversation. */
interface Conversation {
  messages: ChatMessage[];
  history: number;
}

const HISTORY_MESSAGES = 12;
// Event texts are stored in the session, which must stay under its save limit.
const EVENT_TEXT_LIMIT = 16_000;
const ACTIVE = new Set<AgentStatus>(["queued", "running", "waiting"]);
const CHILD_TOOLS = new Set(childToolNames);

const SpawnArguments = z.strictObject({
  name: z.string().min(1).max(60),
  task: z.string().min(1).max(16_000),
  paths: z.array(z.string()).max(12),
});

const WaitArguments = z.strictObject({ agentId: z.string() });

function validate<T>(schema: z.ZodType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw new Error(z.prettifyError(parsed.error));
  return parsed.data;
}

/** An error as "Name: message", the way a model and the event list see it. */
export function errorForm(error: unknown): string {
  if (isObject(error) && typeof error.name === "string" && typeof error.message === "string") {
    return `${error.name}: ${error.message}`;
  }
  return `Error: ${String(error)}`;
}

function parseArguments(text: unknown): Record<string, unknown> {
  const source = typeof text === "string" && text.trim() !== "" ? text : "{}";
  let value: unknown;
  try {
    value = JSON.parse(source);
  } catch {
    throw new Error(BAD_ARGUMENTS);
  }
  if (!isObject(value)) throw new Error(BAD_ARGUMENTS);
  return value;
}

/** The arguments text as the conversation keeps it: a JSON object, or "{}" in place of anything else. */
function objectText(text: unknown): string {
  try {
    parseArguments(text);
  } catch {
    return "{}";
  }
  return typeof text === "string" && text.trim() !== "" ? text : "{}";
}

/** The context budget in characters of the message list's JSON text. */
function contextBudget(context: number): number {
  const size = Number.isFinite(context) && context > 0 ? context : 0;
  return Math.max(4_000, Math.min(2 * size, 180_000));
}

/** Characters for each of n results, given the messages that must stand beside them. */
function resultBudget(budget: number, n: number, beside: readonly ChatMessage[]): number {
  const rest = budget - JSON.stringify(beside).length;
  return Math.max(1_000, Math.min(24_000, Math.floor(budget / (n + 2)), Math.floor(rest / n)));
}

/**
 * Shortens the list until its JSON text fits the budget: first the earlier
 * conversation, oldest first and a whole exchange at a time, then the oldest
 * turn of this task with its tool results. The system message and the task
 * always stay; those two alone are sent even when they are too long.
 */
function trim(conversation: Conversation, budget: number): void {
  const list = conversation.messages;
  while (list.length > 2 && JSON.stringify(list).length > budget) {
    if (conversation.history > 0) {
      const task = 1 + conversation.history;
      let end = 2;
      while (end < task && list[end]?.role !== "user") end += 1;
      list.splice(1, end - 1);
      conversation.history -= end - 1;
      continue;
    }
    // The task is at 1; its first turn starts at 2, the next one at the
    // first assistant message from 3 on.
    let next = 3;
    while (next < list.length && list[next]?.role !== "assistant") next += 1;
    if (next >= list.length) throw new Error(CONTEXT_EXCEEDED);
    list.splice(2, next - 2);
  }
}

export class AgentRuntime {
  private readonly host: AgentHost;
  private readonly env: string;
  private controller = new AbortController();
  private readonly workers = new Map<string, Worker>();
  private readonly leases = new Map<string, string>();
  private readonly delivered = new Set<string>();
  private readonly life = new Life<RunState, RunMove>("running", runMove);
  /** The agents held at a checkpoint by a pause. */
  private resumes: (() => void)[] = [];
  private calls = 0;

  constructor(host: AgentHost) {
    this.host = host;
    this.env = host.environment ?? "local";
  }

  /** The signal every model request and tool call of the task receives. */
  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get cancelled(): boolean {
    return this.life.state === "stopped";
  }

  get state(): RunState {
    return this.life.state;
  }

  /** Runs the main agent on the task with the conversation so far and answers its final text. */
  async start(task: string, history: readonly ChatMessage[] = []): Promise<string> {
    const record: AgentRecord = {
      id: newId(),
      name: "Main agent",
      task,
      status: "queued",
      started: this.now(),
      paths: ["."],
    };
    try {
      return await this.run(
        record,
        history.filter((message) => message.role === "user" || message.role === "assistant"),
      );
    } finally {
      // Subagents never outlive their task.
      this.controller.abort();
      this.release();
      await Promise.allSettled([...this.workers.values()].map((worker) => worker.promise));
      if (!this.cancelled) this.controller = new AbortController();
    }
  }

  stop(): void {
    if (!this.move("stop")) return;
    this.controller.abort();
    this.release();
  }

  pause(): void {
    this.move("pause");
  }

  resume(): void {
    if (this.move("resume")) this.release();
  }

  private move(move: RunMove): boolean {
    if (!this.life.move(move)) return false;
    this.host.run?.(this.life.state);
    return true;
  }

  private now(): number {
    return this.host.now ? this.host.now() : Date.now();
  }

  private release(): void {
    const waiters = this.resumes;
    this.resumes = [];
    for (const wake of waiters) wake();
  }

  /** Held before every model step and tool call: the work under way finishes, the next step waits. */
  private async checkpoint(): Promise<void> {
    this.signal.throwIfAborted();
    while (this.life.state === "paused") {
      await new Promise<void>((wake) => this.resumes.push(wake));
      this.signal.throwIfAborted();
    }
  }

  private setStatus(record: AgentRecord, move: AgentMove): void {
    const status = agentMove(record.status, move);
    // An agent ends once; its record never leaves its end.
    if (status === undefined) return;
    record.status = status;
    this.report(record);
  }

  private report(record: AgentRecord): void {
    this.host.changed({ ...record, paths: [...record.paths] });
  }

  private emit(agentId: string, type: AgentEventType, text: string, limit?: number): void {
    // Redacted whole, then cut: a cut first could leave a piece of a token
    // too short to be recognised.
    const clean = redactSecrets(text);
    this.host.event({
      id: newId(),
      agentId,
      type,
      text: limit === undefined ? clean : cutText(clean, limit),
      time: this.now(),
    });
  }

  private async run(record: AgentRecord, history: readonly ChatMessage[]): Promise<string> {
    this.setStatus(record, "run");
    const subagent = record.parent !== undefined;
    const tools = [...agentTools(this.env, subagent)];
    const system: ChatMessage = { role: "system", content: systemPrompt(this.env, record) };
    const taskMessage: ChatMessage = { role: "user", content: record.task };
    const earlier = history.slice(-HISTORY_MESSAGES).map(({ role, content }) => ({ role, content }));
    const conversation: Conversation = { messages: [system, ...earlier, taskMessage], history: earlier.length };
    const messages = conversation.messages;
    let empties = 0;
    let previousBatch: string | undefined;
    let repeats = 0;
    try {
      for (let step = 0; step < this.host.settings().maxIterations; step += 1) {
        await this.checkpoint();
        const limits = this.host.settings();
        this.calls += 1;
        if (this.calls > limits.maxIterations * (limits.maxAgents + 1)) throw new Error(SHARED_BUDGET);

        const route = await this.host.selectModel(record.task, true);
        record.model = route.model.id;
        // The page shows the model beside a running agent, so it gets a copy now too.
        this.report(record);
        this.emit(record.id, "route", route.reason);
        const budget = contextBudget(route.model.context);
        trim(conversation, budget);

        const answer = await this.host.complete({
          model: route.model,
          messages: [...messages],
          tools,
          signal: this.signal,
          onToken: (piece) => this.host.token(record.id, piece),
        });
        const content = typeof answer.content === "string" ? answer.content : "";
        const calls = answer.calls ?? [];
        if (calls.length === 0 && content.trim() === "") {
          empties += 1;
          if (empties >= 2) throw new Error(EMPTY_RESPONSE);
          continue;
        }
        empties = 0;

        const assistant: ChatMessage = { role: "assistant", content: content === "" ? null : content };
        if (calls.length > 0) {
          assistant.tool_calls = calls.map((call) => ({
            id: call.id,
            type: "function",
            function: { name: call.function.name, arguments: objectText(call.function.arguments) },
          }));
        }
        messages.push(assistant);

        if (calls.length === 0) {
          const owed = this.owedTo(record);
          if (owed.length > 0) {
            await this.deliver(owed, [system, taskMessage, assistant], messages, budget);
            continue;
          }
          record.result = content;
          record.ended = this.now();
          this.setStatus(record, "complete");
          return content;
        }

        const batch = JSON.stringify(
          calls.map((call) => ({ name: call.function.name, arguments: call.function.arguments })),
        );
        repeats = batch === previousBatch ? repeats + 1 : 0;
        previousBatch = batch;
        if (repeats >= 2) throw new Error(REPEATED_CALLS);

        const placeholders = calls.map((call): ChatMessage => ({ role: "tool", tool_call_id: call.id, content: "" }));
        const each = resultBudget(budget, calls.length, [system, taskMessage, assistant, ...placeholders]);
        for (const call of calls) {
          let result: string;
          try {
            result = fitResult(await this.call(record, call), each);
          } catch (error) {
            if (this.signal.aborted) throw error;
            // A refusal or a tool failure is the model's to handle.
            result = fitResult({ error: redactSecrets(errorForm(error)) }, each);
          }
          messages.push({ role: "tool", tool_call_id: call.id, content: result });
        }
      }
      throw new Error(ITERATION_LIMIT);
    } catch (error) {
      record.ended = this.now();
      this.setStatus(record, this.signal.aborted ? "cancel" : "fail");
      this.emit(record.id, "error", errorForm(error));
      throw error;
    }
  }

  /** The subagents of this agent whose results it has not been given yet, in spawning order. */
  private owedTo(record: AgentRecord): Worker[] {
    return [...this.workers.values()].filter(
      (worker) => worker.record.parent === record.id && !this.delivered.has(worker.record.id),
    );
  }

  /** Waits for the owed results and hands them over in one user message. */
  private async deliver(
    owed: Worker[],
    beside: readonly ChatMessage[],
    messages: ChatMessage[],
    budget: number,
  ): Promise<void> {
    const results = await Promise.all(owed.map((worker) => worker.promise));
    for (const worker of owed) this.delivered.add(worker.record.id);
    const team = owed.map((worker, index) => ({ agent: worker.record.name, result: results[index] }));
    const each = resultBudget(budget, team.length, [...beside, { role: "user", content: TEAM_RESULTS }]);
    messages.push({ role: "user", content: TEAM_RESULTS + fitResult(team, team.length * each) });
  }

  /** One tool call of an agent. Every refusal is an error for the model, never an end of the agent. */
  private async call(record: AgentRecord, call: ToolCall): Promise<unknown> {
    await this.checkpoint();
    const args = parseArguments(call.function.arguments);
    const name = call.function.name;
    if (name === "spawn_agent") return this.spawn(record, args);
    if (name === "wait_agent") return this.waitFor(record, args);
    if (!offers(this.env, name)) throw new Error(offers("local", name) ? NOT_IN_CLOUD : UNKNOWN_TOOL);
    const subagent = record.parent !== undefined;
    if (writingTools.has(name)) {
      const path = args.path === undefined || args.path === null ? "" : String(args.path);
      if (subagent && !inScope(path, record.paths)) throw new Error(OUTSIDE_SCOPE);
      for (const [scope, holder] of this.leases) {
        if (holder !== record.id && inScope(path, [scope])) throw new Error(LEASED);
      }
    }
    if (subagent && !CHILD_TOOLS.has(name)) throw new Error(CHILD_TOOL);

    this.emit(record.id, "tool", `${name} ${toolJson(args)}`, EVENT_TEXT_LIMIT);
    const result = await this.host.execute(name, args, record.id, this.signal);
    this.emit(record.id, "result", toolJson(result), EVENT_TEXT_LIMIT);
    return result;
  }

  private async waitFor(record: AgentRecord, args: Record<string, unknown>): Promise<string> {
    const { agentId } = validate(WaitArguments, args);
    const worker = this.workers.get(agentId);
    if (!worker || worker.record.parent !== record.id) throw new Error(UNKNOWN_CHILD);
    const result = await worker.promise;
    this.delivered.add(agentId);
    return result;
  }

  /** Starts a subagent with its own write scopes and answers its id at once. */
  private spawn(parent: AgentRecord, args: Record<string, unknown>): string {
    if (parent.parent !== undefined) throw new Error(NO_GRANDCHILDREN);
    const request = validate(SpawnArguments, args);
    const active = [...this.workers.values()].filter((worker) => ACTIVE.has(worker.record.status)).length;
    if (active >= this.host.settings().maxAgents) throw new Error(AGENT_LIMIT);

    const scopes: string[] = [];
    for (const path of request.paths) {
      guardPath(path);
      const scope = normalizePath(path);
      if (!scopes.includes(scope)) scopes.push(scope);
    }
    for (const scope of scopes) {
      if (scope === ".") throw new Error(WHOLE_WORKSPACE);
      for (const held of this.leases.keys()) {
        if (scope === held || scope.startsWith(held + "/") || held.startsWith(scope + "/")) {
          throw new Error(scopeTaken(scope));
        }
      }
    }

    const record: AgentRecord = {
      id: newId(),
      parent: parent.id,
      name: request.name,
      task: request.task,
      paths: scopes,
      status: "queued",
      started: this.now(),
    };
    for (const scope of scopes) this.leases.set(scope, record.id);
    const promise = this.runSubagent(record);
    this.workers.set(record.id, { record, promise });
    return record.id;
  }

  /** A subagent's run as its result text; a failure is a result too, never its parent's failure. */
  private async runSubagent(record: AgentRecord): Promise<string> {
    try {
      return await this.run(record, []);
    } catch (error) {
      return AGENT_FAILED + redactSecrets(errorForm(error));
    } finally {
      for (const scope of record.paths) {
        if (this.leases.get(scope) === record.id) this.leases.delete(scope);
      }
    }
  }
}
