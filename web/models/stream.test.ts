import { deferred, fakeShell, flush } from "../core/native-fake";
import { INCOMPLETE_TOOL_CALL, MISSING_END_MARKER, StreamClient } from "./stream";
import type { ChatMessage, CompletionRequest } from "./types";

const MODEL = { provider: "openrouter", id: "openai/gpt-oss-20b" };
const MESSAGES: ChatMessage[] = [{ role: "user", content: "Read the readme." }];
const ANSWER = { model: "openai/gpt-oss-20b:free", usage: { completion_tokens: 7, prompt_tokens: 40 } };

function channelNumber(args: Record<string, unknown>): number {
  return Number(String(args.onData).split(":")[1]);
}

/** A native side that relays the given events on the call's channel, then answers. */
function streams(events: unknown[], answer: unknown = ANSWER): void {
  fakeShell.on("llm_stream", (args) => {
    const channel = channelNumber(args);
    events.forEach((event, index) => fakeShell.channel(channel, index, event));
    return answer;
  });
}

function delta(value: Record<string, unknown>) {
  return { choices: [{ index: 0, delta: value }] };
}

function request(patch: Partial<CompletionRequest> = {}): CompletionRequest {
  return { model: MODEL, messages: MESSAGES, signal: new AbortController().signal, ...patch };
}

beforeEach(() => fakeShell.reset());

test("text fragments reach onToken as they arrive and the request names the model, conversation and tools", async () => {
  const tokens: string[] = [];
  streams([delta({ content: "Hel" }), { choices: [] }, delta({ content: "lo" }), { done: true }]);
  const tools = [{ type: "function", function: { name: "read_file" } }];
  const completion = await StreamClient(request({ tools, onToken: (token) => tokens.push(token) }));
  expect(completion).toEqual({ content: "Hello", calls: [], model: ANSWER.model, usage: ANSWER.usage });
  expect(tokens).toEqual(["Hel", "lo"]);
  const [args] = fakeShell.calls("llm_stream");
  expect(args).toMatchObject({ provider: "openrouter", model: MODEL.id, messages: MESSAGES, tools });
  expect(args!.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test("absent tools are sent as null, and a stream with neither text nor calls resolves empty", async () => {
  streams([{ done: true }]);
  const completion = await StreamClient(request());
  expect(completion.content).toBe("");
  expect(completion.calls).toEqual([]);
  expect(fakeShell.calls("llm_stream")[0]!.tools).toBeNull();
});

test("tool-call fragments merge by index: names and arguments append, a later id replaces, empty parts change nothing", async () => {
  streams([
    delta({ tool_calls: [{ index: 0, id: "call_1", function: { name: "read_", arguments: "" } }] }),
    delta({ tool_calls: [{ index: 1, id: "call_2", function: { name: "list_directory", arguments: "{}" } }] }),
    delta({ tool_calls: [{ index: 0, id: "", function: { name: "file", arguments: '{"path":' } }] }),
    // A second choice feeds the same map and the same text.
    {
      choices: [
        { index: 0, delta: { content: "Reading." } },
        { index: 1, delta: { tool_calls: [{ index: 0, id: "call_9", function: { name: "", arguments: '"README.md"}' } }] } },
      ],
    },
    { done: true },
  ]);
  const completion = await StreamClient(request());
  expect(completion.content).toBe("Reading.");
  expect(completion.calls).toEqual([
    { id: "call_9", type: "function", function: { name: "read_file", arguments: '{"path":"README.md"}' } },
    { id: "call_2", type: "function", function: { name: "list_directory", arguments: "{}" } },
  ]);
});

test("a call that never got an id or a name fails the whole completion, text and all", async () => {
  streams([delta({ content: "Sure." }), delta({ tool_calls: [{ index: 0, function: { arguments: "{}" } }] }), { done: true }]);
  await expect(StreamClient(request())).rejects.toThrow(INCOMPLETE_TOOL_CALL);
  streams([delta({ tool_calls: [{ index: 0, id: "call_1", function: { arguments: "{}" } }] }), { done: true }]);
  await expect(StreamClient(request())).rejects.toThrow(INCOMPLETE_TOOL_CALL);
});

test("an abort before the call rejects with the signal's reason and sends nothing", async () => {
  const controller = new AbortController();
  const reason = new Error("Stopped by you.");
  controller.abort(reason);
  await expect(StreamClient(request({ signal: controller.signal }))).rejects.toBe(reason);
  expect(fakeShell.sent).toEqual([]);
});

test("an abort during the stream sends one request_cancel and rejects with the native answer", async () => {
  const answer = deferred();
  const controller = new AbortController();
  const tokens: string[] = [];
  fakeShell.on("llm_stream", (args) => {
    fakeShell.channel(channelNumber(args), 0, delta({ content: "Partial" }));
    return answer.promise;
  });
  fakeShell.on("request_cancel", () => {
    answer.reject("Generation cancelled.");
    return null;
  });
  const running = StreamClient(request({ signal: controller.signal, onToken: (token) => tokens.push(token) }));
  await flush();
  controller.abort();
  controller.abort();
  await expect(running).rejects.toThrow("Generation cancelled.");
  const id = fakeShell.calls("llm_stream")[0]!.id;
  expect(fakeShell.calls("request_cancel")).toEqual([{ id }]);
  expect(tokens).toEqual(["Partial"]);
});

test("an abort whose cancel came too late rejects with the signal's reason although the answer succeeded", async () => {
  const controller = new AbortController();
  const reason = new Error("Stopped by you.");
  fakeShell.fail("request_cancel", "poisoned lock: another task failed inside");
  streams([delta({ content: "a" }), { done: true }]);
  const running = StreamClient(
    request({
      signal: controller.signal,
      onToken: () => controller.abort(reason),
    }),
  );
  await expect(running).rejects.toBe(reason);
  await flush();
  expect(fakeShell.calls("request_cancel")).toHaveLength(1);
});

test("a channel that ends with the answer but without the end marker does not hang and does not pass for complete", async () => {
  streams([delta({ content: "Half an ans" })]);
  await expect(StreamClient(request())).rejects.toThrow(MISSING_END_MARKER);
  // A message lost on the way holds back everything after it, the marker too.
  fakeShell.on("llm_stream", (args) => {
    const channel = channelNumber(args);
    fakeShell.channel(channel, 0, delta({ content: "a" }));
    fakeShell.channel(channel, 2, { done: true });
    return ANSWER;
  });
  await expect(StreamClient(request())).rejects.toThrow(MISSING_END_MARKER);
});

test("native refusals pass through unchanged and no abort listener outlives the call", async () => {
  const controller = new AbortController();
  fakeShell.fail("llm_stream", "Free-only lock blocked paid or unverified pricing. Refresh the model library.");
  await expect(StreamClient(request({ signal: controller.signal }))).rejects.toThrow(
    "Free-only lock blocked paid or unverified pricing. Refresh the model library.",
  );
  controller.abort();
  await flush();
  expect(fakeShell.calls("request_cancel")).toEqual([]);
});
