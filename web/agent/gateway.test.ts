import { deferred, fakeShell, flush } from "../core/native-fake";
import { dictionaryOf } from "../core/state";
import { testStore } from "../kit/testing";
import { pathKey, ToolGateway, UNSAVED_FILE, USER_DENIED } from "./gateway";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

function prepareAs(needsApproval: boolean) {
  fakeShell.on("tool_prepare", ({ tool, args, agentId }) => ({
    id: "op-1",
    tool,
    args,
    agentId,
    needsApproval,
    approved: !needsApproval,
    workspace: "/w",
  }));
}

beforeEach(() => {
  fakeShell.reset();
  store = testStore({ workspace: "/w" });
  fakeShell.answer("tool_decide", null);
});

test("an operation that needs no approval is prepared and executed at once", async () => {
  prepareAs(false);
  fakeShell.answer("tool_execute", [{ line: 1, path: "a.ts", text: "x" }]);
  await expect(ToolGateway(store, "search_codebase", { query: "x" })).resolves.toEqual([{ line: 1, path: "a.ts", text: "x" }]);
  expect(fakeShell.commands()).toEqual(["tool_prepare", "tool_execute"]);
  expect(fakeShell.calls("tool_prepare")).toEqual([{ tool: "search_codebase", args: { query: "x" }, agentId: "user" }]);
});

test.each([
  [true, ["tool_prepare", "tool_decide", "tool_execute"]],
  [false, ["tool_prepare", "tool_decide"]],
])("an approval answered %s is sent to the native side before anything runs", async (approved, commands) => {
  prepareAs(true);
  fakeShell.answer("tool_execute", { restored: 1 });
  const call = ToolGateway(store, "restore_checkpoint", { id: "c" });
  await flush();
  expect(store.getState().approvals.map((entry) => entry.id)).toEqual(["op-1"]);
  store.getState().decide("op-1", approved);
  if (approved) await expect(call).resolves.toEqual({ restored: 1 });
  else await expect(call).rejects.toThrow(USER_DENIED);
  expect(fakeShell.commands()).toEqual(commands);
  expect(fakeShell.calls("tool_decide")).toEqual([{ id: "op-1", approved }]);
});

test("an agent may not write a file the user has unsaved text in, however the path is spelt; the user may", async () => {
  store.setState({ dirty: dictionaryOf({ "src/App.ts": "typed" }) });
  prepareAs(false);
  fakeShell.answer("tool_execute", { bytes: 1, hash: "h", path: "src/App.ts" });
  for (const tool of ["write_file", "edit_file", "delete_file"]) {
    await expect(ToolGateway(store, tool, { path: "./SRC//app.ts" }, "agent-1")).rejects.toThrow(UNSAVED_FILE);
  }
  expect(fakeShell.sent).toEqual([]);
  await expect(ToolGateway(store, "read_file", { path: "src/App.ts" }, "agent-1")).resolves.toBeDefined();
  await expect(ToolGateway(store, "write_file", { path: "src/App.ts", content: "x" })).resolves.toBeDefined();
});

test("after a write an open copy without unsaved text is read again; one with unsaved text is left alone", async () => {
  store.setState({
    files: [
      { path: "a.ts", hash: "old", content: "old" },
      { path: "b.ts", hash: "old", content: "old" },
    ],
    dirty: dictionaryOf({ "b.ts": "typed" }),
  });
  prepareAs(false);
  fakeShell.on("tool_execute", () => ({ bytes: 3, hash: "new", path: "./a.ts" }));
  fakeShell.on("file_read", ({ path }) => ({ path, hash: "new", content: "new" }));
  await ToolGateway(store, "write_file", { path: "./a.ts", content: "new", expectedHash: "old" }, "agent-1");
  await ToolGateway(store, "edit_file", { path: "b.ts", oldText: "o", newText: "n" }, "user");
  expect(fakeShell.calls("file_read")).toEqual([{ path: "a.ts" }]);
  expect(store.getState().files).toEqual([
    { path: "a.ts", hash: "new", content: "new" },
    { path: "b.ts", hash: "old", content: "old" },
  ]);
});

test("an aborted signal stops before the native side is asked; a stop during approval is reported as the stop and still denies", async () => {
  const early = new AbortController();
  early.abort(new Error("Stopped."));
  await expect(ToolGateway(store, "read_file", { path: "a" }, "agent-1", early.signal)).rejects.toThrow("Stopped.");
  expect(fakeShell.sent).toEqual([]);

  prepareAs(true);
  const late = new AbortController();
  const call = ToolGateway(store, "delete_file", { path: "a", expectedHash: "h" }, "agent-1", late.signal);
  await flush();
  late.abort(new Error("Stopped."));
  await expect(call).rejects.toThrow("Stopped.");
  expect(fakeShell.commands()).toEqual(["tool_prepare", "tool_decide"]);
});

/** What happens around one operation that needs approval, step by step. */
interface Path {
  /** The native side's answer to the approving tool_decide; held until the stop when "held". */
  decide?: "held" | "expired";
  /** Held until after the stop: the preparing or the running. */
  hold?: "prepare" | "execute";
  /** What the user and the task do while the operation waits; a function answered is done once the native side was reached. */
  act: (stop: () => void) => void | (() => void);
}

const STOP = new Error("Stopped.");

// Each path of an operation from its preparing to its end, with a stop or a
// failure where it can fall: the native commands it sends, in order, and how
// it ends for its caller.
test.each<[string, Path, string[], { result: unknown } | { error: string }]>([
  ["approved, then run", { act: () => store.getState().decide("op-1", true) }, ["tool_prepare", "tool_decide:true", "tool_execute"], { result: { ok: 1 } }],
  ["denied", { act: () => store.getState().decide("op-1", false) }, ["tool_prepare", "tool_decide:false"], { error: USER_DENIED }],
  ["stopped while it waits", { act: (stop) => stop() }, ["tool_prepare", "tool_decide:false"], { error: "Stopped." }],
  [
    "stopped between the approval and the run",
    {
      act: (stop) => {
        store.getState().decide("op-1", true);
        stop();
      },
    },
    ["tool_prepare", "tool_decide:false"],
    { error: "Stopped." },
  ],
  [
    "stopped while the approval reaches the native side",
    {
      decide: "held",
      act: (stop) => {
        store.getState().decide("op-1", true);
        return stop;
      },
    },
    ["tool_prepare", "tool_decide:true", "tool_decide:false"],
    { error: "Stopped." },
  ],
  [
    "approved after the native side forgot it (a workspace switch while it waited)",
    { decide: "expired", act: () => store.getState().decide("op-1", true) },
    ["tool_prepare", "tool_decide:true"],
    { error: "Approval expired" },
  ],
  [
    "stopped while it is prepared",
    { hold: "prepare", act: (stop) => stop() },
    ["tool_prepare", "tool_decide:false"],
    { error: "Stopped." },
  ],
  [
    "stopped while it runs: it finishes",
    {
      hold: "execute",
      act: (stop) => {
        store.getState().decide("op-1", true);
        return stop;
      },
    },
    ["tool_prepare", "tool_decide:true", "tool_execute"],
    { result: { ok: 1 } },
  ],
])("an operation %s", async (_name, path, commands, end) => {
  const controller = new AbortController();
  const stop = () => controller.abort(STOP);
  const decideAnswer = deferred<null>();
  const held = deferred<void>();
  fakeShell.on("tool_prepare", async ({ tool, args, agentId }) => {
    if (path.hold === "prepare") await held.promise;
    return { id: "op-1", tool, args, agentId, needsApproval: true, approved: false, workspace: "/w" };
  });
  fakeShell.on("tool_decide", async ({ approved }) => {
    if (approved !== true) return null;
    if (path.decide === "expired") throw "Approval expired";
    if (path.decide === "held") return decideAnswer.promise;
    return null;
  });
  fakeShell.on("tool_execute", async () => {
    if (path.hold === "execute") await held.promise;
    return { ok: 1 };
  });
  const call = ToolGateway(store, "write_file", { path: "a", content: "x" }, "agent-1", controller.signal);
  const settled = call.then(
    (result) => ({ result }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  );
  await flush();
  const later = path.act(stop);
  await flush();
  if (typeof later === "function") later();
  decideAnswer.resolve(null);
  held.resolve();
  expect(await settled).toEqual(end);
  const sent = fakeShell.sent.map((entry) => (entry.cmd === "tool_decide" ? `tool_decide:${String(entry.args.approved)}` : entry.cmd));
  expect(sent).toEqual(commands);
  expect(store.getState().approvals).toEqual([]);
});

test("path keys drop empty and dot parts and ignore letter case", () => {
  expect(pathKey("./Src//a.TS")).toBe("src/a.ts");
  expect(pathKey("src/./a.ts/")).toBe("src/a.ts");
});
