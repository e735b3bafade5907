import { deferred, fakeShell, flush } from "./native-fake";
import { Channel, inDesktopShell, invoke, listen, pageGeneration, wellFormedText } from "./native";

afterEach(() => fakeShell.reset());

test("the shell marker is read when the module loads", () => {
  expect(inDesktopShell).toBe(true);
});

test("each call carries a fresh positive id and its answer settles only that call", async () => {
  const slow = deferred();
  fakeShell.route("slow", () => slow.promise).route("fast", () => 2);
  const first = invoke("slow");
  const second = invoke("fast");
  await expect(second).resolves.toBe(2);
  slow.resolve(1);
  await expect(first).resolves.toBe(1);
  const [a, b] = fakeShell.sent;
  expect(a!.id).toBeGreaterThan(0);
  expect(b!.id).toBeGreaterThan(a!.id);
});

test("a message the shell refuses rejects with the refusal text", async () => {
  fakeShell.refusal = "Command is not allowed in this window";
  await expect(invoke("settings_get")).rejects.toBe("Command is not allowed in this window");
});

test("strings sent to native are well-formed, keys and nested values included", async () => {
  fakeShell.route("echo", () => null);
  await invoke("echo", { text: "a\ud800b", ["k\udc00"]: [{ deep: "x\udbff" }], pair: "😀" });
  expect(fakeShell.sent[0]!.args).toEqual({ text: "a\ufffdb", "k\ufffd": [{ deep: "x\ufffd" }], pair: "😀" });
  expect(wellFormedText("\udc00\ud800")).toBe("\ufffd\ufffd");
});

// A streaming call under way: its channel, what the channel has received,
// and the call's answer to settle.
async function openStream() {
  const answer = deferred();
  const channel = new Channel<string>();
  const received: string[] = [];
  channel.onmessage = (message) => received.push(message);
  fakeShell.on("llm_stream", () => answer.promise);
  const call = invoke("llm_stream", { onData: channel });
  await flush();
  return { answer, channel, received, call };
}

test("channel messages arrive in index order and the channel ends with its call's answer", async () => {
  const answer = deferred();
  const channel = new Channel<string>();
  const received: string[] = [];
  let ended = false;
  channel.onmessage = (message) => received.push(message);
  channel.onend = () => {
    ended = true;
  };
  fakeShell.on("llm_stream", () => answer.promise);
  const call = invoke("llm_stream", { onData: channel });
  await flush();
  const ref = fakeShell.sent[0]!.args.onData as string;
  expect(ref).toBe(`__CHANNEL__:${channel.id}`);
  const n = Number(ref.split(":")[1]);
  fakeShell.channel(n, 1, "b");
  fakeShell.channel(n, 2, "c");
  expect(received).toEqual([]);
  fakeShell.channel(n, 0, "a");
  expect(received).toEqual(["a", "b", "c"]);
  answer.resolve({ done: true });
  await call;
  expect(ended).toBe(true);
  fakeShell.channel(n, 3, "late");
  expect(received).toEqual(["a", "b", "c"]);
});

test("a run of channel messages is read as its messages, in order with single ones, and only for this page load", async () => {
  const { answer, channel, received, call } = await openStream();
  fakeShell.channelRun(channel.id, 0, ["old", "older"], "an-older-page");
  fakeShell.channelRun(channel.id, 2, ["c", "d"]);
  fakeShell.channel(channel.id, 4, "e");
  expect(received).toEqual([]);
  fakeShell.channelRun(channel.id, 0, ["a", "b"]);
  expect(received).toEqual(["a", "b", "c", "d", "e"]);
  answer.resolve(null);
  await call;
});

test("broadcast events reach local listeners until they unlisten", () => {
  const seen: unknown[] = [];
  const unlisten = listen("terminal-output", (payload) => seen.push(payload));
  fakeShell.emit("terminal-output", { id: "t1", data: "$ " });
  fakeShell.emit("terminal-exit", { id: "t1" });
  unlisten();
  fakeShell.emit("terminal-output", { id: "t1", data: "gone" });
  expect(seen).toEqual([{ id: "t1", data: "$ " }]);
});

test("answers and channel messages of another page load never settle this page's calls", async () => {
  const { answer, channel, received, call } = await openStream();
  const sent = fakeShell.sent[0]!;
  expect(sent.generation).toBe(pageGeneration);
  expect(pageGeneration).toMatch(/^[0-9a-f]{32}$/);

  // A page before a reload used the same call and channel numbers.
  fakeShell.channel(channel.id, 0, "old", "an-older-page");
  fakeShell.deliverAnswer(sent.id, "old answer", "an-older-page");
  let settled = false;
  void call.then(() => {
    settled = true;
  });
  await flush();
  expect(received).toEqual([]);
  expect(settled).toBe(false);

  fakeShell.channel(channel.id, 0, "mine");
  answer.resolve("my answer");
  await expect(call).resolves.toBe("my answer");
  expect(received).toEqual(["mine"]);
});

// A listing the fake shell holds open: the call, its id on the wire, and the
// answer to give it.
async function pendingListing() {
  const answer = deferred();
  fakeShell.on("sessions_list", () => answer.promise);
  const call = invoke<unknown[]>("sessions_list");
  await flush();
  return { call, id: fakeShell.sent.at(-1)!.id, answer };
}

test("an answer sent in parts settles its call with every item, in order, and a failed one drops them", async () => {
  const listed = await pendingListing();
  fakeShell.part(listed.id, [{ id: "a" }, { id: "b" }]);
  fakeShell.part(listed.id, [{ id: "stale" }], "an-older-page");
  fakeShell.part(listed.id + 100, [{ id: "nobody's" }]);
  fakeShell.part(listed.id, [{ id: "c" }]);
  listed.answer.resolve([{ id: "d" }]);
  await expect(listed.call).resolves.toEqual([{ id: "a" }, { id: "b" }, { id: "c" }, { id: "d" }]);

  // Every item in parts (the shell's long listing): the answer after them is
  // the empty array.
  const inParts = await pendingListing();
  fakeShell.part(inParts.id, [{ id: "x" }]);
  fakeShell.part(inParts.id, [{ id: "y" }]);
  inParts.answer.resolve([]);
  await expect(inParts.call).resolves.toEqual([{ id: "x" }, { id: "y" }]);

  // A listing that fails after a part: the caller sees the error alone, and
  // nothing of it is left for a later call.
  const failing = await pendingListing();
  fakeShell.part(failing.id, [{ id: "half" }]);
  fakeShell.deliverError(failing.id, "parse error at line 1, column 13");
  await expect(failing.call).rejects.toBe("parse error at line 1, column 13");
  fakeShell.answer("sessions_list", [{ id: "whole" }]);
  await expect(invoke("sessions_list")).resolves.toEqual([{ id: "whole" }]);

  // A part lost on the way (the answer counts two, one came) fails the call
  // rather than passing a short listing for the whole one.
  const short = await pendingListing();
  fakeShell.part(short.id, [{ id: "first" }]);
  fakeShell.deliverAnswer(short.id, [{ id: "last" }], undefined, 2);
  await expect(short.call).rejects.toBe("the answer came incomplete (1 of 2 parts)");
});

test("lone surrogates are mended in the written text, never an escaped backslash that merely looks like one", async () => {
  const cases: [unknown, string][] = [
    [{ a: "x\ud800" }, '{"a":"x\\ufffd"}'],
    [{ a: "\udc00\ud800" }, '{"a":"\\ufffd\\ufffd"}'],
    [{ a: "\\ud800" }, '{"a":"\\\\ud800"}'],
    [{ a: "\\\ud800" }, '{"a":"\\\\\\ufffd"}'],
    [{ a: "\ud83d\ude00" }, '{"a":"\ud83d\ude00"}'],
  ];
  for (const [args, text] of cases) {
    fakeShell.reset();
    fakeShell.route("echo", () => null);
    await invoke("echo", args as Record<string, unknown>);
    expect(fakeShell.texts[0]).toContain(`"args":${text}`);
  }
});

test("a channel nested anywhere in the arguments is found while they are written", async () => {
  const answer = deferred();
  const channel = new Channel<string>();
  let ended = false;
  channel.onend = () => {
    ended = true;
  };
  fakeShell.route("nested", () => answer.promise);
  const call = invoke("nested", { options: { streams: [channel] } });
  await flush();
  answer.resolve(null);
  await call;
  expect(ended).toBe(true);
});
