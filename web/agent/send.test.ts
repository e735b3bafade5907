import { deferred, fakeShell, flush } from "../core/native-fake";
import { defaultSettings } from "../core/settings";
import type { AgentRecord, ChatMessage, ModelRecord, SessionRecord } from "../core/types";
import { testStore } from "../kit/testing";
import { ToolGateway, UNSAVED_FILE } from "./gateway";
import { NO_PROJECT, NO_SHARING, pauseAgent, PAUSED, PROJECT_CHANGED, resumeAgent, sendMessage, STILL_OPENING, STILL_SENDING, STOPPED } from "./send";
import { stopAll } from "./stop";
import { scopeLine } from "../workspace/conversation";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

const WORKSPACE = "/home/ada/site";

function freeModel(): ModelRecord {
  return {
    id: "deepseek/deepseek-chat",
    name: "DeepSeek Chat",
    provider: "openrouter",
    family: "DeepSeek",
    description: "",
    context: 131_072,
    capabilities: ["tools"],
    pricing: { prompt: "0", completion: "0" },
    verifiedAt: Date.now(),
    access: "free",
  };
}

interface ModelReply {
  tokens?: string[];
  calls?: { name: string; args: Record<string, unknown> }[];
  /** Ends the stream with this error after the tokens. */
  fail?: string;
  /** Holds the answer until a request_cancel arrives. */
  hold?: boolean;
}

type Script = (messages: ChatMessage[]) => ModelReply;

/** A model service behind llm_stream: each request gets the next reply of the script. */
function fakeModel(steps: (ModelReply | Script)[]) {
  const requests: { messages: ChatMessage[]; tools: unknown }[] = [];
  let held: ReturnType<typeof deferred> | undefined;
  fakeShell.on("request_cancel", () => {
    held?.reject("Generation cancelled.");
    return null;
  });
  fakeShell.on("llm_stream", async (args) => {
    const channel = Number(String(args.onData).split(":")[1]);
    const messages = args.messages as ChatMessage[];
    requests.push({ messages, tools: args.tools });
    const step = steps[requests.length - 1];
    if (!step) throw "The script has no more replies.";
    const reply = typeof step === "function" ? step(messages) : step;
    let index = 0;
    for (const token of reply.tokens ?? []) fakeShell.channel(channel, index++, { choices: [{ delta: { content: token } }] });
    (reply.calls ?? []).forEach((call, position) =>
      fakeShell.channel(channel, index++, {
        choices: [
          {
            delta: {
              tool_calls: [{ index: position, id: `call-${requests.length}-${position}`, function: { name: call.name, arguments: JSON.stringify(call.args) } }],
            },
          },
        ],
      }),
    );
    if (reply.hold) {
      held = deferred();
      await held.promise;
    }
    if (reply.fail) throw reply.fail;
    fakeShell.channel(channel, index++, { done: true });
    return { model: "deepseek/deepseek-chat", usage: {} };
  });
  return requests;
}

interface NativeOptions {
  /** Tools that need approval. */
  approval?: string[];
  results?: Record<string, (args: Record<string, unknown>) => unknown>;
}

/** The native gateway: prepared operations by id, executed with the tool's scripted result. */
function fakeGateway({ approval = ["write_file", "edit_file", "delete_file"], results = {} }: NativeOptions = {}) {
  const prepared = new Map<string, { tool: string; args: Record<string, unknown> }>();
  let next = 0;
  fakeShell.on("tool_prepare", (args) => {
    next += 1;
    const id = `op-${next}`;
    const tool = String(args.tool);
    prepared.set(id, { tool, args: args.args as Record<string, unknown> });
    return { id, tool, args: args.args, agentId: args.agentId, needsApproval: approval.includes(tool), approved: false, workspace: WORKSPACE };
  });
  fakeShell.on("tool_decide", (args) => {
    if (args.approved === false) prepared.delete(String(args.id));
    return null;
  });
  fakeShell.on("tool_execute", (args) => {
    const entry = prepared.get(String(args.id));
    if (!entry) throw "Approval expired";
    prepared.delete(String(args.id));
    const result = results[entry.tool];
    return result ? result(entry.args) : { ok: true };
  });
  fakeShell.on("cancel_all", () => {
    prepared.clear();
    return null;
  });
  return prepared;
}

function current(): SessionRecord {
  const state = store.getState();
  const session = state.sessions.find((entry) => entry.id === state.sessionId);
  if (!session) throw new Error("no current session");
  return session;
}

async function until(condition: () => boolean): Promise<void> {
  for (let round = 0; round < 200; round++) {
    if (condition()) return;
    await flush();
  }
  throw new Error("The condition never held.");
}

/** Waits, a drawn frame at a time, until the stream `key` shows `text`. */
async function untilStreamed(key: string, text: string): Promise<void> {
  await until(() => {
    vi.advanceTimersToNextFrame();
    return store.getState().streaming[key] === text;
  });
}

function toolMessages(messages: ChatMessage[]): unknown[] {
  return messages.filter((message) => message.role === "tool").map((message) => JSON.parse(message.content ?? "null"));
}

beforeEach(() => {
  vi.useFakeTimers();
  fakeShell.reset();
  store = testStore({ workspace: WORKSPACE, settings: { ...defaultSettings, shareWorkspace: true } });
  fakeShell
    .answer("credential_status", { openrouter: true, nvidia: false, github: false })
    .answer("credential_storage", { openrouter: "keychain", nvidia: "keychain", github: "keychain" })
    .on("models_list", (args) => (args.provider === "openrouter" ? [freeModel()] : []))
    .answer("session_save", null)
    .answer("cancel_all", null);
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("sending", () => {
  test("a busy store or a blank text sends nothing", async () => {
    store.setState({ busy: true });
    await sendMessage(store, "Fix the footer", "code");
    store.setState({ busy: false });
    await sendMessage(store, "   \n", "code");
    expect(fakeShell.commands()).toEqual([]);
    expect(store.getState().sessions).toEqual([]);
  });

  test.each<[string, Partial<ReturnType<typeof store.getState>>, "code" | "chat", string]>([
    ["a workspace opening", { opening: true }, "chat", STILL_OPENING],
    ["no workspace", { workspace: undefined }, "code", NO_PROJECT],
    ["sharing off", { settings: { ...defaultSettings, shareWorkspace: false } }, "code", NO_SHARING],
    ["another message being sent", { sending: true }, "chat", STILL_SENDING],
  ])("%s refuses the message before any session changes", async (_name, patch, kind, message) => {
    store.setState(patch);
    await expect(sendMessage(store, "Hello", kind)).rejects.toThrow(message);
    expect(store.getState().sessions).toEqual([]);
    // A retry while another message is being sent is dropped quietly.
    if (message === STILL_SENDING) await expect(sendMessage(store, "Hello", kind, 0)).resolves.toBeUndefined();
  });

  test("a project that changes while the catalogue refreshes refuses the task; no model refuses it too", async () => {
    fakeShell.on("credential_status", () => {
      store.setState({ workspace: "/home/ada/other" });
      return { openrouter: true, nvidia: false, github: false };
    });
    await expect(sendMessage(store, "Fix the footer", "code")).rejects.toThrow(PROJECT_CHANGED);
    expect(store.getState()).toMatchObject({ sending: false, sessions: [] });
    fakeShell.answer("credential_status", { openrouter: false, nvidia: false, github: false });
    await expect(sendMessage(store, "Hello", "chat")).rejects.toThrow(/No models are loaded/);
    expect(store.getState().sessions).toEqual([]);
  });

  test("a chat streams its answer; the title comes from the first message only", async () => {
    const requests = fakeModel([{ tokens: ["Hel", "lo"] }, { tokens: ["Again"] }]);
    const long = "x".repeat(69) + "😀 and more";
    const run = sendMessage(store, long, "chat");
    await untilStreamed("chat", "Hello");
    expect(store.getState()).toMatchObject({ busy: true, page: "chat" });
    await run;
    expect(current()).toMatchObject({
      kind: "chat",
      title: "x".repeat(69) + "😀",
      status: "completed",
      messages: [
        { role: "user", content: long },
        { role: "assistant", content: "Hello" },
      ],
    });
    expect(current().events.map((event) => event.type)).toEqual(["route"]);
    expect(requests[0]).toEqual({ messages: [{ role: "user", content: long }], tools: null });
    await sendMessage(store, "Second", "chat");
    expect(current().title).toBe("x".repeat(69) + "😀");
    expect(current().messages).toHaveLength(4);
    expect(store.getState()).toMatchObject({ busy: false, streaming: {} });
    expect(fakeShell.calls("session_save").at(-1)?.session).toMatchObject({ status: "completed" });
  });

  test("a retry replaces the conversation from its position on", async () => {
    const requests = fakeModel([{ tokens: ["one"] }, { tokens: ["two"] }, { tokens: ["two again"] }]);
    await sendMessage(store, "First", "chat");
    await sendMessage(store, "Second", "chat");
    await sendMessage(store, "Second, better", "chat", 2);
    expect(current().messages.map((message) => message.content)).toEqual(["First", "one", "Second, better", "two again"]);
    expect(requests[2]?.messages.map((message) => message.content)).toEqual(["First", "one", "Second, better"]);
  });

  test("a message of the other kind starts a new session and carries the typed-ahead text", async () => {
    fakeModel([{ tokens: ["Hi"] }]);
    const code = store.getState().newSession("code");
    await sendMessage(store, "Hello", "chat", undefined, () => "typed meanwhile");
    const state = store.getState();
    expect(state.sessionId).not.toBe(code.id);
    expect(current().kind).toBe("chat");
    expect(state).toMatchObject({ typedAhead: "typed meanwhile", page: "chat" });
    expect(state.sessions.find((entry) => entry.id === code.id)?.messages).toEqual([]);
  });

  test.each([
    ["another project starts a new session", "/home/ada/other", false],
    ["the same project goes on in it", WORKSPACE, true],
  ])("a task after opening a code session of %s", async (_name, workspace, reused) => {
    fakeGateway();
    fakeModel([{ tokens: ["Done."] }]);
    const earlier: SessionRecord = {
      id: "earlier",
      title: "Earlier task",
      kind: "code",
      updated: 1,
      workspace,
      messages: [
        { role: "user", content: "Earlier task" },
        { role: "assistant", content: "Earlier answer" },
      ],
      agents: [],
      events: [],
      status: "completed",
    };
    // As the history page opens it: current, on the workspace page.
    store.setState({ sessions: [earlier] });
    store.getState().set({ sessionId: "earlier", page: "workspace" });
    await sendMessage(store, "Fix the footer", "code", undefined, () => "typed meanwhile");
    expect(current().id === "earlier").toBe(reused);
    // The stored session names the project the agent worked in.
    expect(current()).toMatchObject({ workspace: WORKSPACE, status: "completed" });
    expect(current().messages.at(-1)).toEqual({ role: "assistant", content: "Done." });
    if (!reused) {
      expect(current().messages).toHaveLength(2);
      expect(store.getState().sessions.find((entry) => entry.id === "earlier")?.messages).toEqual(earlier.messages);
      expect(store.getState().typedAhead).toBe("typed meanwhile");
    }
  });

  test("a failed chat keeps its streamed text; a failed code task keeps none", async () => {
    fakeModel([{ tokens: ["Half an ", "answer"], fail: "Provider connection lost." }, { tokens: ["Thinking"], fail: "Provider connection lost." }]);
    await sendMessage(store, "Explain", "chat");
    expect(current()).toMatchObject({
      status: "failed",
      messages: [
        { role: "user", content: "Explain" },
        { role: "assistant", content: "Half an answer" },
      ],
    });
    expect(store.getState().error).toBe("Provider connection lost.");
    await sendMessage(store, "Fix it", "code");
    expect(current()).toMatchObject({ kind: "code", status: "failed", messages: [{ role: "user", content: "Fix it" }] });
  });

  test("stopping a chat cancels its stream and keeps what came", async () => {
    fakeModel([{ tokens: ["Part"], hold: true }]);
    const run = sendMessage(store, "Explain", "chat");
    await untilStreamed("chat", "Part");
    stopAll(store);
    await run;
    expect(current()).toMatchObject({ status: "cancelled", messages: [{ content: "Explain" }, { content: "Part" }] });
    expect(fakeShell.commands()).toContain("request_cancel");
    expect(fakeShell.commands()).toContain("cancel_all");
  });
});

/**
 * A model that streams its answer a drawn frame at a time: each list of
 * tokens is sent at once, and the next one after the test let a frame pass.
 */
function framedModel(frames: string[][]) {
  const next: (() => void)[] = [];
  fakeShell.on("llm_stream", async (args) => {
    const channel = Number(String(args.onData).split(":")[1]);
    let index = 0;
    for (const tokens of frames) {
      for (const token of tokens) fakeShell.channel(channel, index++, { choices: [{ delta: { content: token } }] });
      await new Promise<void>((resolve) => next.push(resolve));
    }
    fakeShell.channel(channel, index++, { done: true });
    return { model: "deepseek/deepseek-chat", usage: {} };
  });
  /** Lets the frames pass one by one, handing each drawn text to `seen`. */
  return async (seen: (text: string) => void) => {
    for (let frame = 0; frame < frames.length; frame++) {
      await until(() => next.length > 0);
      vi.advanceTimersToNextFrame();
      seen(store.getState().streaming.chat ?? "");
      next.shift()!();
    }
  };
}

describe("streamed text", () => {
  test("a 1,000-token answer goes into the store once per drawn frame", async () => {
    const frames = Array.from({ length: 20 }, (_, frame) => Array.from({ length: 50 }, (_, token) => `t${frame * 50 + token} `));
    const play = framedModel(frames);
    let updates = 0;
    const unsubscribe = store.subscribe((state, previous) => {
      if (state.streaming !== previous.streaming && Object.keys(state.streaming).length > 0) updates += 1;
    });
    const run = sendMessage(store, "Count to a thousand", "chat");
    const drawn: string[] = [];
    await play((text) => drawn.push(text));
    await run;
    unsubscribe();
    expect(updates).toBe(frames.length);
    expect(drawn.map((text) => text.split(" ").length - 1)).toEqual(frames.map((_, frame) => (frame + 1) * 50));
    expect(current().messages.at(-1)?.content).toBe(frames.flat().join(""));
  });

  test("a key split across two tokens never shows, not even its first half", async () => {
    const play = framedModel([["Your key is ghp_ABCD"], ["EFGHIJKLMNOP1234 and"], [" more."]]);
    const drawn: string[] = [];
    const run = sendMessage(store, "Show the key", "chat");
    await play((text) => drawn.push(text));
    await run;
    expect(drawn).toEqual(["Your key is ", "Your key is [REDACTED] and", "Your key is [REDACTED] and more."]);
  });

  test("tokens still waiting for a frame when the answer ends never come back into the store", async () => {
    fakeModel([{ tokens: ["All ", "at once."] }]);
    await sendMessage(store, "Quick", "chat");
    vi.advanceTimersToNextFrame();
    expect(store.getState().streaming).toEqual({});
    expect(current().messages.at(-1)?.content).toBe("All at once.");
  });

  test("a failed chat keeps the text held back at its end, redacted", async () => {
    fakeModel([{ tokens: ["Half an ", "answer with sk-abc123", "456789012"], fail: "Provider connection lost." }]);
    await sendMessage(store, "Explain", "chat");
    expect(current().messages.at(-1)).toEqual({ role: "assistant", content: "Half an answer with [REDACTED]" });
  });
});

describe("coding tasks", () => {
  test("a task reads a file, edits it with the hash after approval and completes; the open copy is read again", async () => {
    fakeGateway({
      results: {
        read_file: (args) => ({ path: args.path, hash: "h1", content: "old text" }),
        edit_file: (args) => ({ path: args.path, hash: "h2" }),
      },
    });
    fakeShell.answer("file_read", { path: "src/a.ts", hash: "h2", content: "new text" });
    store.setState({ files: [{ path: "src/a.ts", hash: "h1", content: "old text" }] });
    const requests = fakeModel([
      { tokens: ["Reading"], calls: [{ name: "read_file", args: { path: "src/a.ts" } }] },
      (messages) => {
        const read = toolMessages(messages)[0] as { hash: string };
        return { calls: [{ name: "edit_file", args: { path: "./src/a.ts", oldText: "old", newText: "new", expectedHash: read.hash } }] };
      },
      { tokens: ["Done."] },
    ]);
    const run = sendMessage(store, "Change old to new", "code");
    await until(() => store.getState().approvals.length === 1);
    expect(store.getState().approvals[0]).toMatchObject({ tool: "edit_file", args: { expectedHash: "h1" } });
    store.getState().decide(store.getState().approvals[0]!.id, true);
    await run;
    const session = current();
    expect(session).toMatchObject({ status: "completed", messages: [{ content: "Change old to new" }, { role: "assistant", content: "Done." }] });
    expect(session.agents.map((agent: AgentRecord) => agent.status)).toEqual(["completed"]);
    expect(session.events.some((event) => event.type === "token")).toBe(false);
    expect(toolMessages(requests[2]!.messages)[1]).toEqual({ path: "./src/a.ts", hash: "h2" });
    expect(fakeShell.calls("tool_decide")).toEqual([{ id: "op-2", approved: true }]);
    expect(store.getState().files).toEqual([{ path: "src/a.ts", hash: "h2", content: "new text" }]);
  });

  test("a denial reaches the model as the error and removes the native entry", async () => {
    const prepared = fakeGateway();
    const requests = fakeModel([{ calls: [{ name: "write_file", args: { path: "a.txt", content: "x" } }] }, { tokens: ["Understood."] }]);
    const run = sendMessage(store, "Write a.txt", "code");
    await until(() => store.getState().approvals.length === 1);
    store.getState().decide("op-1", false);
    await run;
    expect(toolMessages(requests[1]!.messages)).toEqual([{ error: "Error: User denied this operation." }]);
    expect(fakeShell.calls("tool_decide")).toEqual([{ id: "op-1", approved: false }]);
    expect(fakeShell.calls("tool_execute")).toEqual([]);
    expect(prepared.size).toBe(0);
    expect(current().status).toBe("completed");
  });

  test("a stop while an approval waits cancels the task, denies the entry and is not reported as a denial", async () => {
    const prepared = fakeGateway();
    const requests = fakeModel([
      {
        calls: [
          { name: "spawn_agent", args: { name: "Helper", task: "Write b.txt", paths: ["b.txt"] } },
          { name: "write_file", args: { path: "a.txt", content: "x" } },
        ],
      },
      { calls: [{ name: "write_file", args: { path: "b.txt", content: "y" } }] },
    ]);
    const run = sendMessage(store, "Write a.txt", "code");
    await until(() => store.getState().approvals.length === 2);
    expect(store.getState().approvals.map((entry) => entry.args)).toEqual([{ path: "a.txt", content: "x" }, { path: "b.txt", content: "y" }]);
    stopAll(store);
    await run;
    await flush();
    const session = current();
    expect(session.status).toBe("cancelled");
    expect(session.agents.map((agent) => agent.status)).toEqual(["cancelled", "cancelled"]);
    expect(store.getState().approvals).toEqual([]);
    expect(store.getState().error).not.toContain("User denied");
    expect(fakeShell.calls("tool_decide")).toHaveLength(2);
    expect(fakeShell.calls("tool_decide").every((args) => args.approved === false)).toBe(true);
    expect(fakeShell.calls("tool_execute")).toEqual([]);
    expect(fakeShell.commands()).toContain("cancel_all");
    expect(prepared.size).toBe(0);
    expect(requests).toHaveLength(2);
  });

  // Where a stop can meet a task: each case holds the task at one point,
  // stops it there and lets the held native answer arrive afterwards.
  test.each<[string, string, (held: ReturnType<typeof deferred>) => Promise<void>]>([
    [
      "while an approval waits",
      "write_file",
      async () => {
        await until(() => store.getState().approvals.length === 1);
        stopAll(store);
      },
    ],
    [
      "between the approval and the execution",
      "write_file",
      async (held) => {
        fakeShell.on("tool_decide", () => held.promise);
        await until(() => store.getState().approvals.length === 1);
        store.getState().decide("op-1", true);
        await until(() => fakeShell.calls("tool_decide").length === 1);
        stopAll(store);
        held.resolve(null);
      },
    ],
    [
      "while a tool runs",
      "read_file",
      async (held) => {
        fakeShell.on("tool_execute", () => held.promise);
        await until(() => fakeShell.calls("tool_execute").length === 1);
        stopAll(store);
        held.resolve({ path: "a.txt", hash: "h1", content: "text" });
      },
    ],
  ])("a stop %s cancels the task, reads as the stop and runs nothing more", async (_name, tool, stopHere) => {
    fakeGateway();
    const held = deferred();
    const requests = fakeModel([{ calls: [{ name: tool, args: { path: "a.txt", content: "x" } }] }, { tokens: ["Too late."] }]);
    const run = sendMessage(store, "Work on a.txt", "code");
    await stopHere(held);
    await run;
    await flush();
    expect(current().status).toBe("cancelled");
    expect(current().agents.map((agent) => agent.status)).toEqual(["cancelled"]);
    expect(store.getState().error).toBe(STOPPED);
    // A stop that lands after the approval still keeps the operation from running.
    if (tool === "write_file") expect(fakeShell.calls("tool_execute")).toEqual([]);
    expect(requests).toHaveLength(1);
  });

  test("a provider failure while a subagent's approval waits ends the wait: nothing runs, the entry is forgotten", async () => {
    const prepared = fakeGateway();
    const helperTask = "Write b.txt";
    let mainSteps = 0;
    fakeShell.on("llm_stream", async (args) => {
      const channel = Number(String(args.onData).split(":")[1]);
      const messages = args.messages as ChatMessage[];
      const helper = messages.some((message) => message.role === "user" && message.content === helperTask);
      const send = (name: string, args: Record<string, unknown>) =>
        fakeShell.channel(channel, 0, { choices: [{ delta: { tool_calls: [{ index: 0, id: `c-${name}`, function: { name, arguments: JSON.stringify(args) } }] } }] });
      if (helper) send("write_file", { path: "b.txt", content: "y" });
      else if (++mainSteps === 1) send("spawn_agent", { name: "Helper", task: helperTask, paths: ["b.txt"] });
      else {
        await until(() => store.getState().approvals.length === 1);
        throw "Provider connection lost.";
      }
      fakeShell.channel(channel, 1, { done: true });
      return { model: "deepseek/deepseek-chat", usage: {} };
    });
    await sendMessage(store, "Delegate the write", "code");
    await flush();
    const session = current();
    expect(session.status).toBe("failed");
    expect(Object.fromEntries(session.agents.map((agent) => [agent.name, agent.status]))).toEqual({ Helper: "cancelled", "Main agent": "failed" });
    expect(store.getState().approvals).toEqual([]);
    expect(store.getState().error).toBe("Provider connection lost.");
    expect(fakeShell.calls("tool_execute")).toEqual([]);
    expect(prepared.size).toBe(0);
  });

  test("a stop right after an approval never runs the operation", async () => {
    const prepared = fakeGateway();
    fakeModel([{ calls: [{ name: "write_file", args: { path: "a.txt", content: "x" } }] }]);
    const run = sendMessage(store, "Write a.txt", "code");
    await until(() => store.getState().approvals.length === 1);
    store.getState().decide("op-1", true);
    stopAll(store);
    await run;
    expect(current().status).toBe("cancelled");
    expect(fakeShell.calls("tool_execute")).toEqual([]);
    expect(prepared.size).toBe(0);
  });

  test("the store follows the run: running, paused, running, and nothing once the task ends", async () => {
    fakeGateway({ approval: [] });
    fakeModel([{ calls: [{ name: "read_file", args: { path: "a.txt" } }] }, { tokens: ["Done."] }]);
    const seen: (string | undefined)[] = [];
    const unsubscribe = store.subscribe((state, previous) => {
      if (state.agentRun !== previous.agentRun) seen.push(state.agentRun);
    });
    const run = sendMessage(store, "Look at a.txt", "code");
    await until(() => store.getState().agentRun === "running");
    pauseAgent(store);
    pauseAgent(store);
    resumeAgent(store);
    await run;
    unsubscribe();
    expect(seen).toEqual(["running", "paused", "running", undefined]);
  });

  test("an agent may not write a file with unsaved editor text; the user's own save goes through", async () => {
    fakeGateway({ approval: [] });
    store.setState({ dirty: { "src/A.ts": "typed" } });
    const requests = fakeModel([{ calls: [{ name: "write_file", args: { path: "./src//a.ts", content: "x" } }] }, { tokens: ["Ok."] }]);
    await sendMessage(store, "Rewrite src/a.ts", "code");
    expect(toolMessages(requests[1]!.messages)).toEqual([{ error: `Error: ${UNSAVED_FILE}` }]);
    expect(fakeShell.calls("tool_prepare")).toEqual([]);
    await expect(ToolGateway(store, "write_file", { path: "src/A.ts", content: "typed" })).resolves.toEqual({ ok: true });
    expect(fakeShell.calls("tool_prepare")).toEqual([{ tool: "write_file", args: { path: "src/A.ts", content: "typed" }, agentId: "user" }]);
  });

  test("a failed read of the open copy after a write keeps the write's result", async () => {
    fakeGateway({ approval: [], results: { write_file: () => ({ path: "a.txt", hash: "h9" }) } });
    fakeShell.fail("file_read", "File exceeds 1 MB.");
    store.setState({ files: [{ path: "a.txt", hash: "h1", content: "old" }] });
    const requests = fakeModel([{ calls: [{ name: "write_file", args: { path: "a.txt", content: "new" } }] }, { tokens: ["Done."] }]);
    await sendMessage(store, "Write a.txt", "code");
    expect(toolMessages(requests[1]!.messages)).toEqual([{ path: "a.txt", hash: "h9" }]);
    expect(store.getState().files).toEqual([{ path: "a.txt", hash: "h1", content: "old" }]);
    expect(store.getState().error).toBe("File exceeds 1 MB.");
    expect(current().status).toBe("completed");
  });

  test("events stay the newest 2,000 without tokens; a changed record moves to the end", async () => {
    fakeGateway({ approval: [] });
    const session = store.getState().newSession("code");
    const old = { id: "e", agentId: "x", type: "tool" as const, text: "old", time: 1 };
    const earlier: AgentRecord = { id: "earlier", name: "Main agent", task: "before", paths: ["."], status: "completed", started: 1 };
    store.getState().updateSession(session.id, {
      events: Array.from({ length: 1_999 }, (_, index) => ({ ...old, id: `e${index}` })),
      agents: [earlier],
    });
    fakeModel([{ calls: [{ name: "read_file", args: { path: "a.txt" } }] }, { tokens: ["Done."] }]);
    await sendMessage(store, "Look at a.txt", "code");
    const events = current().events;
    expect(events).toHaveLength(2_000);
    expect(events.some((event) => event.id === "e0")).toBe(false);
    expect(events.at(-1)?.type).toBe("route");
    expect(current().agents.map((agent) => agent.id)[0]).toBe("earlier");
    expect(current().agents).toHaveLength(2);
  });

  test("a running agent's record carries its model as soon as the model is chosen", async () => {
    fakeGateway();
    fakeModel([{ tokens: ["Thinking"], hold: true }]);
    const run = sendMessage(store, "Fix the footer", "code");
    await until(() => {
      vi.advanceTimersToNextFrame();
      return Object.values(store.getState().streaming).join("") === "Thinking";
    });
    const [agent] = current().agents;
    expect(agent).toMatchObject({ name: "Main agent", status: "running", model: "deepseek/deepseek-chat" });
    expect(scopeLine(agent!)).toBe("Writes: . / deepseek/deepseek-chat");
    stopAll(store);
    await run;
  });

  test("pause and resume show their notices even without a task", () => {
    pauseAgent(store);
    expect(store.getState().notice).toBe(PAUSED);
    resumeAgent(store);
    expect(store.getState().notice).toBe("Agent resumed.");
  });
});
