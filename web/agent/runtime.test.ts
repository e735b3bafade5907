import { createAppStore } from "../app/store";
import { selectModel } from "../models/router";
import { StreamClient } from "../models/stream";
import type { ChatMessage } from "../core/types";
import {
  AGENT_LIMIT,
  AgentRuntime,
  BAD_ARGUMENTS,
  CHILD_TOOL,
  CONTEXT_EXCEEDED,
  EMPTY_RESPONSE,
  ITERATION_LIMIT,
  LEASED,
  NO_GRANDCHILDREN,
  NOT_IN_CLOUD,
  OUTSIDE_SCOPE,
  REPEATED_CALLS,
  SHARED_BUDGET,
  TEAM_RESULTS,
  UNKNOWN_CHILD,
  UNKNOWN_TOOL,
  WHOLE_WORKSPACE,
  scopeTaken,
  type AgentHost,
} from "./runtime";
import type { CompletionRequest } from "../models/types";
import { answer, call, calls, scriptedHost, type Reply, type ScriptOptions } from "./scripted-host";
import { childToolNames, toolTable, type ToolSchema } from "./tools";

const TASK = "Fix the parser";
const TOKEN = "ghp_ABCDEFGHIJKLMNOP1234";

function runtimeFor(script: Record<string, Reply[]>, options: ScriptOptions = {}) {
  const host = scriptedHost(script, options);
  return { host, runtime: new AgentRuntime(host) };
}

const spawn = (name: string, task: string, paths: string[] = []) => call("spawn_agent", { name, task, paths });

/** Lets every pending promise run; nothing here waits for real time. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function deferred() {
  let release!: () => void;
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}

const errorOf = (text: string) => JSON.stringify({ error: `Error: ${text}` });
const lastToolResults = (request: CompletionRequest) =>
  request.messages.filter((message) => message.role === "tool").map((message) => message.content);

test("the stream client fills the host as it is, the model router once given the store it reads", () => {
  const source = createAppStore();
  const host: Pick<AgentHost, "complete" | "selectModel"> = {
    complete: StreamClient,
    selectModel: (task, needsTools) => selectModel(task, needsTools, source),
  };
  expect(host.complete).toBe(StreamClient);
});

describe("steps and budgets", () => {
  test("one step per agent with one subagent allowed gives two steps in all", async () => {
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [calls(spawn("helper", "Look around"), call("read_file", { path: "a.ts" }))],
        "Look around": [answer("found it")],
      },
      { maxIterations: 1, maxAgents: 1, execute: () => host.ended("helper").then(() => ({ content: "a" })) },
    );
    await expect(runtime.start(TASK)).rejects.toThrow(ITERATION_LIMIT);
    expect(host.steps).toBe(2);
    expect(host.agent("helper")?.status).toBe("completed");
    expect(host.agent("Main agent")?.status).toBe("failed");
  });

  test("the shared budget stops a subagent once the whole team used its steps", async () => {
    // Two steps each and one subagent at a time: four steps for the task.
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(spawn("first", "First part"), call("read_file", { path: "first" })),
          calls(spawn("second", "Second part"), call("read_file", { path: "second" })),
          answer("done"),
        ],
        "First part": [calls(call("list_directory", { path: "." })), answer("first done")],
        "Second part": [answer("second done")],
      },
      {
        maxIterations: 2,
        maxAgents: 1,
        execute: (tool, args) => (tool === "read_file" ? host.ended(String(args.path)) : []),
      },
    );
    await expect(runtime.start(TASK)).rejects.toThrow(ITERATION_LIMIT);
    expect(host.steps).toBe(4);
    expect(host.agent("second")?.status).toBe("failed");
    expect(host.events.find((event) => event.type === "error" && event.text.includes("Shared"))?.text).toBe(
      `Error: ${SHARED_BUDGET}`,
    );
  });

  test.each([
    ["an empty answer is retried once", [answer(""), answer("fixed")], "fixed"],
    ["white space counts as empty", [answer(" \n\t"), answer("fixed")], "fixed"],
    ["a normal answer resets the count", [answer(""), calls(call("git_status")), answer(""), answer("fixed")], "fixed"],
  ])("%s", async (_name, replies, result) => {
    const { host, runtime } = runtimeFor({ [TASK]: replies });
    await expect(runtime.start(TASK)).resolves.toBe(result);
    expect(host.steps).toBe(replies.length);
    expect(host.agent("Main agent")).toMatchObject({ status: "completed", result });
  });

  test("an empty answer counts as a step", async () => {
    const { host, runtime } = runtimeFor(
      { [TASK]: [answer(""), calls(call("git_status")), answer("done")] },
      { maxIterations: 2 },
    );
    await expect(runtime.start(TASK)).rejects.toThrow(ITERATION_LIMIT);
    expect(host.steps).toBe(2);
    expect(host.executed.map((entry) => entry.tool)).toEqual(["git_status"]);
  });

  test("two empty answers in a row fail", async () => {
    const { host, runtime } = runtimeFor({ [TASK]: [answer(""), answer("  ")] });
    await expect(runtime.start(TASK)).rejects.toThrow(EMPTY_RESPONSE);
    expect(host.agent("Main agent")?.status).toBe("failed");
  });

  test("limits are read afresh, so a lowered step limit applies to the running task", async () => {
    const options: ScriptOptions = { maxIterations: 10 };
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(call("git_status")),
          () => ((options.maxIterations = 2), calls(call("git_diff"))),
          answer("too late"),
        ],
      },
      options,
    );
    await expect(runtime.start(TASK)).rejects.toThrow(ITERATION_LIMIT);
    expect(host.steps).toBe(2);
  });

  test("the iteration limit ends an agent that never answers", async () => {
    const { runtime } = runtimeFor(
      { [TASK]: [calls(call("git_status")), calls(call("git_diff")), calls(call("git_status"))] },
      { maxIterations: 3 },
    );
    await expect(runtime.start(TASK)).rejects.toThrow(ITERATION_LIMIT);
  });
});

describe("the loop guard", () => {
  const A = () => call("read_file", { path: "a.ts" });
  const B = () => call("read_file", { path: "b.ts" });

  test("A B B B fails before the third B runs", async () => {
    const { host, runtime } = runtimeFor({ [TASK]: [calls(A()), calls(B()), calls(B()), calls(B()), answer("done")] });
    await expect(runtime.start(TASK)).rejects.toThrow(REPEATED_CALLS);
    expect(host.executed.map((entry) => entry.args.path)).toEqual(["a.ts", "b.ts", "b.ts"]);
  });

  test("B A B passes", async () => {
    const { host, runtime } = runtimeFor({ [TASK]: [calls(B()), calls(A()), calls(B()), answer("done")] });
    await expect(runtime.start(TASK)).resolves.toBe("done");
    expect(host.executed).toHaveLength(3);
  });

  test.each([
    ["A A B A A passes", "AABAA", true],
    ["A A B A A A fails before the third A in a row", "AABAAA", false],
    ["A B A B A B passes", "ABABAB", true],
  ])("the count of repeats starts again at any difference: %s", async (_name, batches, passes) => {
    const steps = [...batches].map((name) => calls(name === "A" ? A() : B()));
    const { host, runtime } = runtimeFor({ [TASK]: [...steps, answer("done")] });
    const run = runtime.start(TASK);
    if (passes) await expect(run).resolves.toBe("done");
    else await expect(run).rejects.toThrow(REPEATED_CALLS);
    expect(host.executed).toHaveLength(passes ? batches.length : batches.length - 1);
  });

  test("a batch differs when its argument text differs", async () => {
    const spaced = () => call("read_file", '{"path": "b.ts"}');
    const { runtime } = runtimeFor({ [TASK]: [calls(B()), calls(spaced()), calls(B()), answer("done")] });
    await expect(runtime.start(TASK)).resolves.toBe("done");
  });
});

describe("leases and scopes", () => {
  test("one folder given twice is one scope; a folder inside it and the whole workspace are refused", async () => {
    const child = deferred();
    let results: string[] = [];
    const { host, runtime } = runtimeFor({
      [TASK]: [
        calls(spawn("writer", "Write src", ["./src/", "src"])),
        calls(spawn("nested", "Write inside", ["src/x"]), spawn("everything", "Write all", ["."])),
        (request) => {
          results = lastToolResults(request).slice(-2) as string[];
          child.release();
          return answer("integrated");
        },
        answer("final"),
      ],
      "Write src": [async () => (await child.promise, answer("src written"))],
    });
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(host.agent("writer")?.paths).toEqual(["src"]);
    expect(results).toEqual([errorOf(scopeTaken("src/x")), errorOf(WHOLE_WORKSPACE)]);
    expect(host.agent("nested")).toBeUndefined();
  });

  test("a scope containing a held lease is refused, a sibling is not, and a lease ends with its agent", async () => {
    const child = deferred();
    let results: string[] = [];
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(spawn("inner", "Inner", ["src/lib"])),
          calls(spawn("outer", "Outer", ["src"]), spawn("sibling", "Sibling", ["src/library"])),
          (request) => {
            results = lastToolResults(request).slice(-2) as string[];
            child.release();
            return answer("waiting");
          },
          calls(spawn("again", "Again", ["src"])),
          answer("almost"),
          answer("final"),
        ],
        Inner: [async () => (await child.promise, answer("inner done"))],
        Sibling: [answer("sibling done")],
        Again: [answer("again done")],
      },
      { maxAgents: 3 },
    );
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(results[0]).toBe(errorOf(scopeTaken("src")));
    expect(results[1]).toMatch(/^"[0-9a-f-]{36}"$/);
    expect(host.agent("again")?.status).toBe("completed");
  });

  test("a lease blocks the main agent's write inside it, not its read", async () => {
    const child = deferred();
    let results: string[] = [];
    const { host, runtime } = runtimeFor({
      [TASK]: [
        calls(spawn("writer", "Write src", ["src"])),
        calls(call("write_file", { path: "./src/a.ts", content: "x" }), call("read_file", { path: "src/a.ts" })),
        (request) => {
          results = lastToolResults(request).slice(-2) as string[];
          child.release();
          return answer("integrating");
        },
        answer("final"),
      ],
      "Write src": [async () => (await child.promise, answer("done"))],
    });
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(results[0]).toBe(errorOf(LEASED));
    expect(results[1]).toBe('{"ok":"read_file"}');
    expect(host.executed.map((entry) => entry.tool)).toEqual(["read_file"]);
  });

  test("subagent refusals come back in order and the subagent goes on", async () => {
    let results: string[] = [];
    const { host, runtime } = runtimeFor({
      [TASK]: [calls(spawn("child", "Child work", ["src"])), answer("integrating"), answer("final")],
      "Child work": [
        calls(
          call("write_file", { path: "docs/a.md", content: "x" }),
          call("delete_file", { path: "src/a.ts" }),
          call("delete_file", { path: "docs/a.md" }),
          call("execute_command", { program: "make", args: [] }),
          call("spawn_agent", { name: "x", task: "y", paths: [] }),
          call("wait_agent", { agentId: "nobody" }),
          call("write_file", { path: "src/.env", content: "x" }),
          call("edit_file", { path: "src/a.ts", oldText: "a", newText: "b" }),
          call("make_coffee"),
        ),
        (request) => {
          results = lastToolResults(request) as string[];
          return answer("child done");
        },
      ],
    });
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(results).toEqual([
      errorOf(OUTSIDE_SCOPE),
      errorOf(CHILD_TOOL),
      errorOf(OUTSIDE_SCOPE),
      errorOf(CHILD_TOOL),
      errorOf(NO_GRANDCHILDREN),
      errorOf(UNKNOWN_CHILD),
      errorOf("This path contains protected data."),
      '{"ok":"edit_file"}',
      errorOf(UNKNOWN_TOOL),
    ]);
    expect(host.executed).toEqual([
      { tool: "edit_file", args: { path: "src/a.ts", oldText: "a", newText: "b" }, agentId: host.agent("child")?.id },
    ]);
  });

  test("a cloud workspace refuses the local-only tools with its own sentence", async () => {
    let results: string[] = [];
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(call("execute_command", { program: "ls", args: [] }), call("git_push"), call("nope")),
          (request) => ((results = lastToolResults(request) as string[]), answer("done")),
        ],
      },
      { environment: "cloud" },
    );
    await expect(runtime.start(TASK)).resolves.toBe("done");
    expect(results).toEqual([errorOf(NOT_IN_CLOUD), errorOf(NOT_IN_CLOUD), errorOf(UNKNOWN_TOOL)]);
    expect(host.requests[0]?.request.tools).toHaveLength(12);
  });

  test("no more subagents run at once than the settings allow", async () => {
    let results: string[] = [];
    const { runtime } = runtimeFor(
      {
        [TASK]: [
          calls(spawn("one", "One"), spawn("two", "Two")),
          (request) => ((results = lastToolResults(request) as string[]), answer("done")),
          answer("final"),
        ],
        One: [answer("one done")],
      },
      { maxAgents: 1 },
    );
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(results[1]).toBe(errorOf(AGENT_LIMIT));
  });
});

describe("waiting and delivery", () => {
  test("wait_agent refuses an extra key and another agent's subagent, and answers the same text twice", async () => {
    let mainResults: string[] = [];
    let childResults: string[] = [];
    const { runtime } = runtimeFor({
      [TASK]: [
        calls(spawn("first", "First"), spawn("second", "Second")),
        (_request, scripted) => {
          const agentId = scripted.agent("first")?.id;
          return calls(
            call("wait_agent", { agentId, extra: true }),
            call("wait_agent", { agentId: "not-an-agent" }),
            call("wait_agent", { agentId }),
            call("wait_agent", { agentId }),
          );
        },
        (request) => ((mainResults = lastToolResults(request).slice(-4) as string[]), answer("almost")),
        answer("final"),
      ],
      First: [answer("first result")],
      Second: [
        (_request, scripted) => calls(call("wait_agent", { agentId: scripted.agent("first")?.id })),
        (request) => ((childResults = lastToolResults(request) as string[]), answer("second result")),
      ],
    });
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(JSON.parse(mainResults[0]!).error).toMatch(/^Error: ✖ Unrecognized key: "extra"/);
    expect(mainResults.slice(1)).toEqual([errorOf(UNKNOWN_CHILD), '"first result"', '"first result"']);
    expect(childResults).toEqual([errorOf(UNKNOWN_CHILD)]);
  });

  test("spawn arguments are checked strictly", async () => {
    let results: string[] = [];
    const { host, runtime } = runtimeFor({
      [TASK]: [
        calls(
          call("spawn_agent", { name: "x", task: "y", paths: [], extra: 1 }),
          call("spawn_agent", { name: "", task: "y", paths: [] }),
          call("spawn_agent", { name: "x".repeat(61), task: "y", paths: [] }),
          call("spawn_agent", { name: "x", task: "y", paths: Array.from({ length: 13 }, (_, i) => `p${i}`) }),
          call("spawn_agent", { name: "x", task: "y" }),
          call("spawn_agent", { name: "x", task: "y", paths: ["../up"] }),
        ),
        (request) => ((results = lastToolResults(request) as string[]), answer("done")),
      ],
    });
    await expect(runtime.start(TASK)).resolves.toBe("done");
    const errors = results.map((text) => JSON.parse(text).error as string);
    expect(errors.slice(0, 5).every((text) => text.startsWith("Error: ✖"))).toBe(true);
    expect(errors[4]).toContain("paths");
    expect(errors[5]).toBe("Error: Path must stay inside the workspace.");
    expect(host.records.size).toBe(1);
  });

  test("the main agent completes only after every result was delivered to it", async () => {
    let team: string | null | undefined;
    const { host, runtime } = runtimeFor({
      [TASK]: [
        calls(spawn("helper", "Help"), spawn("failing", "Fail")),
        answer("done too early"),
        (request) => {
          team = request.messages.at(-1)?.content;
          return answer("final");
        },
      ],
      Help: [answer(`helped with ${TOKEN}`)],
      Fail: [answer(""), answer("")],
    });
    await expect(runtime.start(TASK)).resolves.toBe("final");
    expect(team).toBe(
      TEAM_RESULTS +
        JSON.stringify([
          { agent: "helper", result: "helped with [REDACTED]" },
          { agent: "failing", result: `Agent failed: Error: ${EMPTY_RESPONSE}` },
        ]),
    );
    const main = host.requests.filter((entry) => entry.task === TASK);
    expect(main[1]?.request.messages.at(-1)).toMatchObject({ role: "tool" });
    expect(host.agent("Main agent")).toMatchObject({ status: "completed", result: "final" });
    expect(host.agent("failing")?.status).toBe("failed");
  });
});

describe("team results and child tools", () => {
  test("a team's results share N times the per-result budget, in which the room beside them counts", async () => {
    // The task is long: the room it leaves, split between the results,
    // is smaller than a quarter of the context budget.
    const task = "Integrate the two parts. " + "t".repeat(24_000);
    let seen: CompletionRequest | undefined;
    const { runtime } = runtimeFor(
      {
        [task]: [
          calls(spawn("one", "Part one"), spawn("two", "Part two")),
          answer("collecting"),
          (request) => ((seen = request), answer("final")),
        ],
        "Part one": [answer("a".repeat(60_000))],
        "Part two": [answer("b".repeat(60_000))],
      },
      { context: 20_000 },
    );
    await expect(runtime.start(task)).resolves.toBe("final");
    const messages = seen!.messages;
    const [system, taskMessage] = messages;
    const collecting = messages.at(-2)!;
    const team = messages.at(-1)!.content!;
    expect(collecting.content).toBe("collecting");
    expect(team.startsWith(TEAM_RESULTS)).toBe(true);

    const budget = 40_000;
    const results = 2;
    const beside = JSON.stringify([system, taskMessage, collecting, { role: "user", content: TEAM_RESULTS }]).length;
    const room = Math.floor((budget - beside) / results);
    expect(room).toBeLessThan(Math.floor(budget / (results + 2)));
    const each = Math.max(1_000, Math.min(24_000, Math.floor(budget / (results + 2)), room));
    const size = JSON.stringify(team.slice(TEAM_RESULTS.length)).length;
    expect(size).toBeLessThanOrEqual(results * each);
    // More than one result's share: the list as a whole gets them all.
    expect(size).toBeGreaterThan(1.5 * each);
    expect(team).toContain("a".repeat(500));
    expect(team).toContain("b".repeat(500));
  });

  test.each(["local", "cloud"])("in a %s workspace a subagent is offered only the child tools", async (environment) => {
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(spawn("helper", "Help")),
          (_request, scripted) => calls(call("wait_agent", { agentId: scripted.agent("helper")?.id })),
          answer("done"),
        ],
        Help: [calls(call("read_file", { path: "a.ts" })), answer("helped")],
      },
      { environment },
    );
    await expect(runtime.start(TASK)).resolves.toBe("done");
    const names = (task: string) =>
      host.requests.filter((entry) => entry.task === task).map((entry) => (entry.request.tools ?? []).map((tool) => (tool as ToolSchema).function.name).sort());
    const child = names("Help");
    expect(child).toHaveLength(2);
    for (const offered of child) expect(offered).toEqual([...childToolNames].sort());
    for (const offered of names(TASK)) expect(offered).toEqual(expect.arrayContaining(["spawn_agent", "wait_agent", ...childToolNames]));
  });
});

describe("messages", () => {
  test("arguments that are not a JSON object are refused and stand as {} in the conversation", async () => {
    let request: CompletionRequest | undefined;
    const { host, runtime } = runtimeFor({
      [TASK]: [
        calls(call("read_file", "[1,2]"), call("read_file", '{"path": "a'), call("git_status", "  ")),
        (seen) => ((request = seen), answer("done")),
      ],
    });
    await expect(runtime.start(TASK)).resolves.toBe("done");
    const assistant = request!.messages.find((message) => message.role === "assistant");
    expect(assistant?.content).toBeNull();
    expect(assistant?.tool_calls?.map((entry) => entry.function.arguments)).toEqual(["{}", "{}", "{}"]);
    expect(lastToolResults(request!)).toEqual([errorOf(BAD_ARGUMENTS), errorOf(BAD_ARGUMENTS), '{"ok":"git_status"}']);
    expect(host.executed).toEqual([{ tool: "git_status", args: {}, agentId: host.agent("Main agent")?.id }]);
  });

  test("the request holds the system prompt, the last 12 earlier messages and the task", async () => {
    const history: ChatMessage[] = [
      ...Array.from({ length: 20 }, (_, index): ChatMessage => ({
        role: index % 2 ? "assistant" : "user",
        content: `m${index}`,
      })),
      { role: "tool", content: "dropped", tool_call_id: "x" },
      { role: "system", content: "dropped" },
    ];
    const { host, runtime } = runtimeFor({ [TASK]: [answer("done")] });
    await runtime.start(TASK, history);
    const sent = host.requests[0]!.request;
    expect(sent.messages[0]?.role).toBe("system");
    expect(sent.messages[0]?.content).toContain("You are the main agent.");
    expect(sent.messages.slice(1, -1).map((message) => message.content)).toEqual(
      Array.from({ length: 12 }, (_, index) => `m${index + 8}`),
    );
    expect(sent.messages.at(-1)).toEqual({ role: "user", content: TASK });
    expect(sent.tools).toHaveLength(17);
  });

  test("a large result is fitted to the per-result budget", async () => {
    let results: string[] = [];
    const { runtime } = runtimeFor(
      {
        [TASK]: [
          calls(call("read_file", { path: "big" })),
          (request) => ((results = lastToolResults(request) as string[]), answer("done")),
        ],
      },
      { execute: () => ({ content: "x".repeat(100_000) }), context: 100_000 },
    );
    await runtime.start(TASK);
    expect(JSON.stringify(results[0]).length).toBeLessThanOrEqual(24_000);
    expect(results[0]).toContain("characters omitted; this output is partial");
  });

  test("tokens where long texts are cut reach neither the model nor the events", async () => {
    // Tokens everywhere: wherever a cut falls, cutting before redacting
    // would leave the start of a token too short to be recognised.
    const dense = (" " + TOKEN).repeat(5_000);
    // A budget of 24,000 ends with strings cut at 21,599 characters, the
    // first cut 15,119 characters in: nine characters into this token.
    const straddling = "z".repeat(15_109) + " " + TOKEN + " " + "z".repeat(100_000);
    let results: string[] = [];
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(call("write_file", { path: "a.ts", content: dense }), call("read_file", { path: "b.ts" })),
          (request) => ((results = lastToolResults(request) as string[]), answer("done")),
        ],
      },
      { execute: (tool) => (tool === "read_file" ? straddling : dense), context: 100_000 },
    );
    await runtime.start(TASK);
    expect(results[1]!.startsWith('"' + "z".repeat(15_109) + " [REDACTED…[")).toBe(true);
    expect(results[0]!.includes("characters omitted")).toBe(true);
    expect(results[0]!.includes("[REDACTED]")).toBe(true);
    expect(results.some((result) => result.includes("ghp_"))).toBe(false);
    for (const type of ["tool", "result"]) {
      const text = host.events.find((event) => event.type === type)!.text;
      expect(text.length).toBe(16_000);
      expect(text.includes("ghp_")).toBe(false);
    }
  });
});

describe("trimming", () => {
  // A model of 1,000 tokens gets the smallest budget: 4,000 characters.
  const small = { context: 1_000 };

  test("earlier conversation goes first, a whole exchange at a time", async () => {
    const history: ChatMessage[] = [
      { role: "user", content: "u".repeat(1500) },
      { role: "assistant", content: "a".repeat(1500) },
      { role: "user", content: "short question" },
      { role: "assistant", content: "short answer" },
    ];
    const { host, runtime } = runtimeFor({ [TASK]: [answer("done")] }, small);
    await runtime.start(TASK, history);
    const sent = host.requests[0]!.request.messages;
    expect(sent.map((message) => message.content?.slice(0, 14))).toEqual([
      expect.any(String),
      "short question",
      "short answer",
      TASK,
    ]);
  });

  test("then the oldest turn of the task with its results", async () => {
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          { content: "first turn", calls: [call("read_file", { path: "one" })] },
          { content: "second turn", calls: [call("read_file", { path: "two" })] },
          answer("done"),
        ],
      },
      { ...small, execute: () => "r".repeat(5000) },
    );
    await expect(runtime.start(TASK)).resolves.toBe("done");
    const third = host.requests[2]!.request.messages;
    expect(third.map((message) => message.role)).toEqual(["system", "user", "assistant", "tool"]);
    expect(third[2]?.content).toBe("second turn");
  });

  test("and fails when one turn alone is too long", async () => {
    const { host, runtime } = runtimeFor(
      { [TASK]: [{ content: "x".repeat(4000), calls: [call("git_status")] }, answer("never")] },
      small,
    );
    await expect(runtime.start(TASK)).rejects.toThrow(CONTEXT_EXCEEDED);
    expect(host.steps).toBe(1);
  });

  // A model of 131,072 tokens gets 180,000 characters of the list's JSON
  // text: one turn that writes two files is sent on when its list fits them
  // and refused when it is a character over.
  test.each([
    { over: 0, fits: true },
    { over: 1, fits: false },
  ])("a turn writing two files, $over characters over the 180,000 of a large model", async ({ over, fits }) => {
    // Fixed call ids, so that the list beside the two texts is as long in each run.
    const write = (id: string, path: string, size: number) => ({ ...call("write_file", { path, content: "x".repeat(size) }), id });
    const writes = (a: number, b: number) => [calls(write("w1", "a.ts", a), write("w2", "b.ts", b)), answer("done")];
    const execute = () => ({ path: "a.ts", hash: "h", bytes: 1 });
    // The list's length beside the two texts, measured on a small pair.
    const probe = runtimeFor({ [TASK]: writes(10, 10) }, { execute });
    await probe.runtime.start(TASK);
    const texts = 180_000 + over - (JSON.stringify(probe.host.requests[1]!.request.messages).length - 20);
    const { host, runtime } = runtimeFor({ [TASK]: writes(Math.floor(texts / 2), Math.ceil(texts / 2)) }, { execute });
    if (fits) {
      await expect(runtime.start(TASK)).resolves.toBe("done");
      expect(JSON.stringify(host.requests[1]!.request.messages)).toHaveLength(180_000);
    } else {
      await expect(runtime.start(TASK)).rejects.toThrow(CONTEXT_EXCEEDED);
      expect(host.steps).toBe(1);
    }
  });

  test("the system message and the task alone are sent even when too long", async () => {
    const task = "t".repeat(6000);
    const { host, runtime } = runtimeFor({ [task]: [answer("done")] }, small);
    await expect(runtime.start(task, [{ role: "user", content: "earlier" }])).resolves.toBe("done");
    expect(host.requests[0]!.request.messages).toHaveLength(2);
  });
});

describe("records and events", () => {
  test("records carry their fields in order and every change is reported as a copy", async () => {
    const changes: string[] = [];
    const { host, runtime } = runtimeFor({
      [TASK]: [
        calls(spawn("helper", "Help", ["src"])),
        (_request, scripted) => calls(call("wait_agent", { agentId: scripted.agent("helper")?.id })),
        answer("final"),
      ],
      Help: [answer("helped")],
    });
    const changed = host.changed;
    host.changed = (record) => {
      changes.push(`${record.name}:${record.status}${record.model ? ` ${record.model}` : ""}`);
      changed(record);
    };
    await runtime.start(TASK);
    expect(Object.keys(host.agent("Main agent")!)).toEqual([
      "id",
      "name",
      "task",
      "status",
      "started",
      "paths",
      "model",
      "result",
      "ended",
    ]);
    expect(Object.keys(host.agent("helper")!)).toEqual([
      "id",
      "parent",
      "name",
      "task",
      "paths",
      "status",
      "started",
      "model",
      "result",
      "ended",
    ]);
    expect(host.agent("helper")).toMatchObject({ parent: host.agent("Main agent")?.id, paths: ["src"], model: "test/model" });
    // A copy at every status change and at every model step, so a running
    // agent's model is known before it ends.
    expect(changes).toEqual([
      "Main agent:running",
      "Main agent:running test/model",
      "helper:running",
      "helper:running test/model",
      "helper:completed test/model",
      "Main agent:running test/model",
      "Main agent:running test/model",
      "Main agent:completed test/model",
    ]);
  });

  test("events are redacted, tool texts are cut like results, and spawning emits none", async () => {
    const content = `${TOKEN} ` + "c".repeat(100_000);
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(call("write_file", { path: "a.ts", content }), spawn("helper", "Help")),
          calls(call("read_file", { path: "missing" })),
          answer(`done ${TOKEN}`),
          answer("final"),
        ],
        Help: [answer("helped")],
      },
      {
        execute: (tool) => {
          if (tool === "read_file") throw "File not found";
          return { bytes: content.length, note: TOKEN };
        },
      },
    );
    await runtime.start(TASK);
    const main = host.agent("Main agent")!.id;
    const mine = host.events.filter((event) => event.agentId === main);
    expect(mine.map((event) => event.type)).toEqual(["route", "tool", "result", "route", "tool", "route", "route"]);
    const tool = mine[1]!.text;
    expect(tool.length).toBe(16_000);
    expect(tool.startsWith('write_file {"path":"a.ts","content":"[REDACTED] ccc')).toBe(true);
    expect(mine[2]!.text).toBe(`{"bytes":${content.length},"note":"[REDACTED]"}`);
    expect(mine[4]!.text).toBe('read_file {"path":"missing"}');
    // Streamed pieces go to the host as they came; it redacts each stream as a whole.
    expect(host.tokens.filter((token) => token.agentId === main).map((token) => token.piece)).toEqual([`done ${TOKEN}`, "final"]);
    expect(mine[0]!.text).toBe("scripted: the test model");
    expect(host.events.every((event) => !event.text.includes("ghp_"))).toBe(true);
    expect(host.events.some((event) => event.type === "token")).toBe(false);
    expect(new Set(host.events.map((event) => event.id)).size).toBe(host.events.length);
    const failed = host.requests.filter((entry) => entry.task === TASK)[2]!.request;
    expect(lastToolResults(failed).at(-1)).toBe(errorOf("File not found"));
  });

  test("a tool event never ends in half a surrogate pair", async () => {
    const content = "a".repeat(16_000 - 'write_file {"path":"p","content":"'.length - 1) + "\u{1F600}" + "b".repeat(100);
    const { host, runtime } = runtimeFor({
      [TASK]: [calls(call("write_file", { path: "p", content })), answer("done")],
    });
    await runtime.start(TASK);
    const tool = host.events.find((event) => event.type === "tool")!.text;
    expect(tool.length).toBe(15_999);
    expect(tool.endsWith("a")).toBe(true);
  });

  test("a failing model step ends the agent with an error event", async () => {
    const { host, runtime } = runtimeFor({
      [TASK]: [
        () => {
          throw new Error(`provider refused ${TOKEN}`);
        },
      ],
    });
    await expect(runtime.start(TASK)).rejects.toThrow("provider refused");
    expect(host.events.at(-1)).toMatchObject({ type: "error", text: "Error: provider refused [REDACTED]" });
    expect(host.agent("Main agent")).toMatchObject({ status: "failed", ended: expect.any(Number) });
  });
});

test("every tool offered to a model goes by its kind in the table: to the gateway, or answered by the runtime", async () => {
  const argsOf = (name: string): Record<string, unknown> => {
    if (name === "spawn_agent") return { name: "helper", task: "Help", paths: [] };
    if (name === "wait_agent") return { agentId: "none" };
    return { path: `${name}.txt` };
  };
  const offered = toolTable.filter((tool) => tool.offered !== undefined);
  const { host, runtime } = runtimeFor({
    [TASK]: [calls(...offered.map((tool) => call(tool.name, argsOf(tool.name)))), answer("done"), answer("done")],
    Help: [answer("helped")],
  });
  await runtime.start(TASK);
  const main = host.agent("Main agent")!.id;
  expect(host.executed.filter((entry) => entry.agentId === main).map((entry) => entry.tool)).toEqual(
    offered.filter((tool) => tool.kind !== "agent").map((tool) => tool.name),
  );
});

describe("pause and stop", () => {
  test("a pause lets the step under way finish and holds the next tool until resumed", async () => {
    const { host, runtime } = runtimeFor({
      [TASK]: [
        () => {
          runtime.pause();
          return calls(call("git_status"));
        },
        answer("done"),
      ],
    });
    const finished = runtime.start(TASK);
    await settle();
    expect(host.steps).toBe(1);
    expect(host.executed).toEqual([]);
    runtime.resume();
    await expect(finished).resolves.toBe("done");
    expect(host.executed).toHaveLength(1);
  });

  test("stopping during an approval wait ends every agent as cancelled", async () => {
    const waiting = deferred();
    const { host, runtime } = runtimeFor(
      {
        [TASK]: [
          calls(spawn("writer", "Write", ["src"])),
          (_request, scripted) => calls(call("wait_agent", { agentId: scripted.agent("writer")?.id })),
        ],
        Write: [calls(call("write_file", { path: "src/a.ts", content: "x" }))],
      },
      {
        execute: (_tool, _args, _agent, signal) =>
          new Promise((_resolve, reject) => {
            waiting.release();
            signal.addEventListener("abort", () => reject(new Error("User denied this operation.")));
          }),
      },
    );
    const finished = runtime.start(TASK);
    await waiting.promise;
    runtime.stop();
    await expect(finished).rejects.toThrow();
    expect(runtime.cancelled).toBe(true);
    expect(runtime.signal.aborted).toBe(true);
    expect([...host.records.values()].map((record) => record.status)).toEqual(["cancelled", "cancelled"]);
    expect(host.events.filter((event) => event.type === "error")).toHaveLength(2);
  });

  test("stopping a paused task cancels it instead of leaving it waiting", async () => {
    const { host, runtime } = runtimeFor({ [TASK]: [answer("never")] });
    runtime.pause();
    const finished = runtime.start(TASK);
    await settle();
    runtime.stop();
    await expect(finished).rejects.toMatchObject({ name: "AbortError" });
    expect(host.steps).toBe(0);
    expect(host.agent("Main agent")?.status).toBe("cancelled");
  });

  test("when the main agent ends, its running subagents are cancelled and the runtime gets a fresh signal", async () => {
    const { host, runtime } = runtimeFor(
      {
        // The main agent's second step has no reply, so it fails while its
        // subagent still waits on a tool.
        [TASK]: [calls(spawn("slow", "Slow", ["src"]))],
        Slow: [calls(call("git_status"))],
      },
      {
        execute: (_tool, _args, _agent, signal) =>
          new Promise((_resolve, reject) => signal.addEventListener("abort", () => reject(signal.reason))),
      },
    );
    const first = runtime.signal;
    await expect(runtime.start(TASK)).rejects.toThrow("has no step 1");
    expect(host.agent("slow")?.status).toBe("cancelled");
    expect(first.aborted).toBe(true);
    expect(runtime.signal.aborted).toBe(false);
    expect(runtime.cancelled).toBe(false);
  });
});
