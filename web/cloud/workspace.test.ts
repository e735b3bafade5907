import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, afterEach, describe, expect, it } from "vitest";
import { CloudToolCatalog } from "../agent/tools";
import { CommandBridge, installOverrides } from "../core/bridge";
import { CloudError, errorText } from "../core/errors";
import { withDefaults, type Permission } from "../core/settings";
import type { CloudInfo, PreparedOperation } from "../core/types";
import { FakeGitHub, type FakeFile } from "./fake-github";
import { fakeLocks } from "./fake-locks";
import { revisionHash, textBlobId } from "./hashes";
import { indexedDbKvStore, memoryKvStore, type KvStore } from "./kv";
import type { CloudState } from "./model";
import { CLOUD_TOOLS } from "./gateway";
import { CloudWorkspace, type CloudDeps } from "./workspace";

// The bridge as a caller that does not keep to the declared table would use
// it: what the cloud workspace itself refuses is what these cases look at.
const looseBridge = CommandBridge as unknown as <T = PreparedOperation>(name: string, args?: Record<string, unknown>) => Promise<T>;

const KEY = "u123:cloud:owner/name";
const TASK = "quorvane/task-aaaaaaaaaaaa";

const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => "succeeded",
    (error: unknown) => errorText(error),
  );

/** A key-value store that records what is done to it and can be made to fail. */
function recordingKv(inner: KvStore = memoryKvStore()) {
  const done: string[] = [];
  let failSet: (() => Error) | undefined;
  const kv: KvStore = {
    ...inner,
    get: (key) => inner.get(key),
    set: async (key, value) => {
      if (failSet) throw failSet();
      done.push(`set ${key}`);
      await inner.set(key, value);
    },
    delete: async (key) => {
      done.push(`delete ${key}`);
      await inner.delete(key);
    },
  };
  return { kv, done, failSetWith: (make: (() => Error) | undefined) => (failSet = make) };
}

interface Setup {
  files?: Record<string, FakeFile>;
  github?: FakeGitHub;
  kv?: KvStore;
  locks?: LockManager;
  saved?: Partial<CloudState>;
  now?: () => number;
}

async function setup(options: Setup = {}) {
  const github = options.github ?? new FakeGitHub();
  if (!github.branches.has("main")) await github.commitFiles("main", options.files ?? { "README.md": "# Hello\n", "src/a.ts": "export const a = 1;\n" });
  const kv = options.kv ?? memoryKvStore();
  if (options.saved) await kv.set(KEY, savedState(github, options.saved));
  const changes: CloudInfo[] = [];
  const events = { authLost: 0 };
  let permission: Permission = "ask";
  let seed = 0;
  const deps: CloudDeps = {
    transport: github,
    kv,
    settings: () => withDefaults({ permission }),
    onAuthLost: () => events.authLost++,
    onChange: (info) => changes.push(info),
    locks: options.locks,
    now: options.now,
    random: (bytes) => bytes.fill(++seed),
  };
  const ws = await CloudWorkspace.open("owner/name", deps);
  installOverrides(ws.handlers);
  return { github, kv, ws, deps, changes, events, setPermission: (value: Permission) => (permission = value) };
}

function savedState(github: FakeGitHub, over: Partial<CloudState>): CloudState {
  return {
    v: 1,
    repo: "owner/name",
    repoId: github.repository.id,
    defaultBranch: "main",
    base: github.branches.get("main")!,
    branch: TASK,
    published: false,
    overlay: [],
    ...over,
  };
}

/** Runs a tool the way the agent does: prepare, approve when asked, execute, all through the bridge. */
async function tool<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const prepared = await CommandBridge("tool_prepare", { tool: name, args, agentId: "main" });
  if (prepared.needsApproval) await CommandBridge("tool_decide", { id: prepared.id, approved: true });
  return CommandBridge("tool_execute", { id: prepared.id }) as Promise<T>;
}

const read = (path: string) => CommandBridge("file_read", { path });
const hashOf = async (path: string) => (await read(path)).hash;

afterEach(() => installOverrides(undefined));

describe("opening a cloud workspace", () => {
  it.each([
    ["a repository text that fails the rule", () => {}, "own er/name", "Enter a repository as owner/name."],
    ["no GitHub sign-in", (g: FakeGitHub) => void (g.user = undefined), "owner/name", "Sign in to GitHub first."],
    ["a profile without a usable id", (g: FakeGitHub) => void (g.user = { id: 0, login: "x" }), "owner/name", "Sign in to GitHub first."],
    [
      "a repository answer without a default branch",
      (g: FakeGitHub) => void (g.repository.defaultBranch = ""),
      "owner/name",
      "GitHub returned an unexpected answer for this repository.",
    ],
    ["an empty repository", (g: FakeGitHub) => g.branches.clear(), "owner/name", "This repository has no commits yet."],
  ])("refuses %s", async (_name, arrange, repo, message) => {
    const github = new FakeGitHub();
    await github.commitFiles("main", { "a.txt": "a" });
    arrange(github);
    const deps = { transport: github, kv: memoryKvStore(), settings: () => withDefaults({}), onAuthLost: () => {}, onChange: () => {} };
    const error = await CloudWorkspace.open(repo, deps).then(() => undefined, (caught: unknown) => caught);
    expect(errorText(error)).toBe(message);
    if (message.startsWith("Sign in")) expect((error as CloudError).code).toBe("unauthenticated");
    if (message.startsWith("GitHub returned")) expect((error as CloudError).code).toBe("upstream");
  });

  it("starts fresh on the default branch and saves the state at once", async () => {
    const { ws, kv, github } = await setup();
    const info = ws.info();
    expect(info).toEqual({
      repo: "owner/name",
      defaultBranch: "main",
      branch: "quorvane/task-010101010101",
      base: github.branches.get("main"),
      published: false,
      staged: [],
    });
    expect(await kv.get(KEY)).toEqual({ ...savedState(github, {}), branch: info.branch });
  });

  it("deletes a saved state of another repository that bore the same name", async () => {
    const recorder = recordingKv();
    const github = new FakeGitHub();
    await github.commitFiles("main", { "a.txt": "a" });
    const { ws } = await setup({
      github,
      kv: recorder.kv,
      saved: { repoId: 99, overlay: [["a.txt", { content: "theirs", mode: "100644" }]] },
    });
    expect(recorder.done.slice(0, 2)).toEqual([`set ${KEY}`, `delete ${KEY}`]);
    expect(ws.info().staged).toEqual([]);
    expect(ws.info().branch).not.toBe(TASK);
    expect(((await recorder.kv.get(KEY)) as CloudState).repoId).toBe(1);
  });

  it("fails an opening with GitHub's answer while storage fails to open, and with storage's failure to save", async () => {
    const github = new FakeGitHub();
    await github.commitFiles("main", { "a.txt": "a" });
    const fails = () => Promise.reject(new Error("Browser storage failed."));
    const broken: KvStore = { ...memoryKvStore(), open: fails, get: fails };
    const deps = { transport: github, kv: broken, settings: () => withDefaults({}), onAuthLost: () => {}, onChange: () => {} };
    github.push = false;
    expect(await failure(CloudWorkspace.open("owner/name", deps))).toBe("You need write access to owner/name to open it in a cloud workspace.");
    github.push = true;
    expect(await failure(CloudWorkspace.open("owner/name", deps))).toBe("Browser storage failed.");

    const recorder = recordingKv();
    recorder.failSetWith(() => new Error("Browser storage is full."));
    const locks = fakeLocks();
    expect(await failure(CloudWorkspace.open("owner/name", { ...deps, kv: recorder.kv, locks }))).toBe("Browser storage is full.");
    expect(locks.held.size).toBe(0);
  });

  it("an opening whose tree cannot be read leaves nothing that the next opening keeps", async () => {
    const github = new FakeGitHub();
    const head = await github.commitFiles("main", { "a.txt": "a" });
    const kv = memoryKvStore();
    const deps = { transport: github, kv, settings: () => withDefaults({}), onAuthLost: () => {}, onChange: () => {} };
    const gone = Object.create(github) as FakeGitHub;
    gone.tree = () => Promise.reject(new Error("GitHub could not be reached."));
    expect(await failure(CloudWorkspace.open("owner/name", { ...deps, transport: gone }))).toBe("GitHub could not be reached.");
    const ws = await CloudWorkspace.open("owner/name", deps);
    expect(ws.info()).toMatchObject({ base: head, published: false, staged: [] });
    expect(await kv.get(KEY)).toMatchObject({ base: head, branch: ws.info().branch, overlay: [] });
    await ws.close();
  });

  it.each([
    ["an empty overlay gets a new task branch on the current head", false, true],
    ["staged changes keep their branch and base", true, false],
  ])("an unpublished saved state: %s", async (_name, withOverlay, moves) => {
    const github = new FakeGitHub();
    const oldBase = await github.commitFiles("main", { "a.txt": "a" });
    const newHead = await github.commitFiles("main", { "a.txt": "a2" });
    const overlay: CloudState["overlay"] = withOverlay ? [["b.txt", { content: "b", mode: "100644" }]] : [];
    const { ws } = await setup({ github, saved: { base: oldBase, overlay } });
    const info = ws.info();
    expect(info.branch === TASK).toBe(!moves);
    expect(info.base).toBe(moves ? newHead : oldBase);
    expect(info.staged).toEqual(withOverlay ? [{ path: "b.txt", status: "A", conflict: false }] : []);
  });

  it("follows a published task branch that moved on GitHub and marks the files that changed there", async () => {
    const github = new FakeGitHub();
    const base = await github.commitFiles(TASK, { "a.txt": "a", "b.txt": "b", "c.txt": "c", "gone.txt": "g" });
    await github.commitFiles("main", { "a.txt": "a" });
    const blob = textBlobId;
    const saved: Partial<CloudState> = {
      base,
      published: true,
      pullRequest: { number: 7, url: "https://github.com/owner/name/pull/7" },
      overlay: [
        ["a.txt", { content: "a2", mode: "100644", baseBlob: await blob("a") }],
        ["b.txt", { content: "mine", mode: "100644", baseBlob: await blob("b") }],
        ["c.txt", { content: "c2", mode: "100644", baseBlob: await blob("c") }],
        ["gone.txt", { content: null, mode: "100644", baseBlob: await blob("g") }],
        ["new.txt", { content: "n", mode: "100644" }],
      ],
    };
    const moved = await github.commitFiles(TASK, { "a.txt": "a2", "b.txt": "theirs", "c.txt": "c" });
    const { ws, kv } = await setup({ github, saved });
    expect(ws.info()).toMatchObject({ branch: TASK, base: moved, published: true, pullRequest: { number: 7 } });
    expect(ws.info().staged).toEqual([
      { path: "b.txt", status: "M", conflict: true },
      { path: "c.txt", status: "M", conflict: false },
      { path: "new.txt", status: "A", conflict: false },
    ]);
    const stored = (await kv.get(KEY)) as CloudState;
    expect(stored.base).toBe(moved);
    expect(stored.overlay[0]).toEqual(["b.txt", { content: "mine", mode: "100644", baseBlob: await blob("b"), conflict: true }]);
    // A conflicted file still reads as the user's version.
    expect((await read("b.txt")).content).toBe("mine");
  });

  it("starts a new task branch when the published one was deleted, forgetting its pull request", async () => {
    const github = new FakeGitHub();
    const base = await github.commitFiles(TASK, { "a.txt": "a", "b.txt": "b" });
    const main = await github.commitFiles("main", { "a.txt": "a" });
    github.deleteBranch(TASK);
    const { ws } = await setup({
      github,
      saved: {
        base,
        published: true,
        pullRequest: { number: 3, url: "https://github.com/owner/name/pull/3" },
        overlay: [
          ["a.txt", { content: "a2", mode: "100644", baseBlob: await textBlobId("a") }],
          ["b.txt", { content: "b2", mode: "100644", baseBlob: await textBlobId("b") }],
        ],
      },
    });
    const info = ws.info();
    expect(info.branch).toMatch(/^quorvane\/task-[0-9a-f]{12}$/);
    expect(info.branch).not.toBe(TASK);
    expect(info).toMatchObject({ base: main, published: false });
    expect(info.pullRequest).toBeUndefined();
    // b.txt is not on the default branch: GitHub "deleted" it as far as this change knows.
    expect(info.staged).toEqual([
      { path: "a.txt", status: "M", conflict: false },
      { path: "b.txt", status: "A", conflict: true },
    ]);
  });

  it("keeps the staged work across a restart through IndexedDB", async () => {
    const factory = new IDBFactory();
    const first = await setup({ kv: indexedDbKvStore(factory) });
    await tool("write_file", { path: "notes.md", content: "kept\n" });
    const branch = first.ws.info().branch;
    await first.ws.close();
    const second = await setup({ github: first.github, kv: indexedDbKvStore(factory) });
    expect(second.ws.info()).toMatchObject({ branch, staged: [{ path: "notes.md", status: "A", conflict: false }] });
    expect((await read("notes.md")).content).toBe("kept\n");
  });
});

describe("the Web Lock", () => {
  it("refuses a second opening while the first holds the lock, and a reopening after close gets it at once", async () => {
    const locks = fakeLocks();
    const first = await setup({ locks });
    expect(await failure(setup({ github: first.github, locks }))).toBe("This repository is already open in another Quorvane tab.");
    await first.ws.close();
    const again = await setup({ github: first.github, locks });
    expect(again.ws.isClosed).toBe(false);
    expect(first.github.closed).toBe(true);
  });

  it("lets the lock go when start-up fails, and takes none without Web Locks", async () => {
    const locks = fakeLocks();
    const github = new FakeGitHub();
    const deps = { transport: github, kv: memoryKvStore(), settings: () => withDefaults({}), onAuthLost: () => {}, onChange: () => {}, locks };
    expect(await failure(CloudWorkspace.open("owner/name", deps))).toBe("This repository has no commits yet.");
    expect(locks.held.size).toBe(0);
    await github.commitFiles("main", { "a.txt": "a" });
    await setup({ github, locks });
    const unlocked = await setup({ github });
    await setup({ github: unlocked.github });
  });
});

describe("changing the overlay", () => {
  it("resolves conflicts: keep mine takes the current base, discard drops the change", async () => {
    const github = new FakeGitHub();
    const base = await github.commitFiles(TASK, { "a.txt": "a", "b.txt": "b" });
    await github.commitFiles("main", { "a.txt": "a" });
    const saved: Partial<CloudState> = {
      base,
      published: true,
      overlay: [
        ["a.txt", { content: "mine", mode: "100644", baseBlob: await textBlobId("a") }],
        ["b.txt", { content: "mine", mode: "100644", baseBlob: await textBlobId("b") }],
      ],
    };
    await github.commitFiles(TASK, { "a.txt": "theirs" });
    const { ws, kv, changes } = await setup({ github, saved });
    expect(ws.info().staged.every((file) => file.conflict)).toBe(true);
    expect(await failure(ws.resolveConflict("zzz.txt", "mine"))).toBe("This file has no staged change.");
    expect(await failure(ws.resolveConflict("a.txt", "theirs"))).toBe("Choose to keep or to discard the staged change.");
    // GitHub deleted b.txt: kept, it has no base blob any more and is no conflict.
    await ws.resolveConflict("./b.txt", "mine");
    await ws.resolveConflict("a.txt", "discard");
    expect(ws.info().staged).toEqual([{ path: "b.txt", status: "A", conflict: false }]);
    expect(((await kv.get(KEY)) as CloudState).overlay).toEqual([["b.txt", { content: "mine", mode: "100644" }]]);
    expect(changes.at(-1)?.staged).toHaveLength(1);
  });

  it("a failed save leaves the overlay and the saved state as they were; a full quota says so", async () => {
    const recorder = recordingKv();
    const { ws, changes } = await setup({ kv: recorder.kv });
    await tool("write_file", { path: "a.txt", content: "one" });
    const before = ws.info();
    const stored = await recorder.kv.get(KEY);
    const published = changes.length;
    recorder.failSetWith(() => new DOMException("quota", "QuotaExceededError"));
    expect(await failure(tool("write_file", { path: "b.txt", content: "two" }))).toBe(
      "Browser storage is full. Commit your staged changes first.",
    );
    recorder.failSetWith(() => new Error("disk gone"));
    expect(await failure(tool("delete_file", { path: "a.txt", expectedHash: await hashOf("a.txt") }))).toBe("disk gone");
    expect(ws.info()).toEqual(before);
    expect(await recorder.kv.get(KEY)).toEqual(stored);
    expect(changes).toHaveLength(published);
  });

  it("reset starts a new task branch, rolls back when it cannot be saved, and forgets prepared operations", async () => {
    const recorder = recordingKv();
    const { ws, github } = await setup({ kv: recorder.kv });
    await tool("write_file", { path: "a.txt", content: "one" });
    const before = ws.info();
    const main = await github.commitFiles("main", { "README.md": "moved on\n" });
    recorder.failSetWith(() => new Error("disk gone"));
    expect(await failure(ws.reset())).toBe("disk gone");
    expect(ws.info()).toEqual(before);
    expect((await read("a.txt")).content).toBe("one");
    recorder.failSetWith(undefined);
    const prepared = await looseBridge("tool_prepare", { tool: "read_file", args: { path: "README.md" } });
    const info = await ws.reset();
    expect(info).toMatchObject({ base: main, published: false, staged: [] });
    expect(info.branch).not.toBe(before.branch);
    expect((await read("README.md")).content).toBe("moved on\n");
    expect(await failure(CommandBridge("tool_execute", { id: prepared.id }))).toBe("Unknown or consumed operation");
  });

  it("refuses changes at and below symbolic links and submodules, and files in the way", async () => {
    await setup({
      files: { "docs/link": { link: "../README.md" }, "vendor/lib": { submodule: "c".repeat(40) }, "a/file.txt": "x", top: "t" },
    });
    const blocked = "This path is a symlink or submodule and cannot be changed in a cloud workspace.";
    const inTheWay = "A file or folder with this name is in the way.";
    for (const [path, message] of [
      ["docs/link", blocked],
      ["vendor/lib/inner.c", blocked],
      ["top/below.txt", inTheWay],
      ["a", inTheWay],
    ]) {
      expect(await failure(tool("write_file", { path, content: "x" })), path).toBe(message);
    }
    expect(await failure(tool("delete_file", { path: "docs/link", expectedHash: "x" }))).toBe(blocked);
    expect(await failure(tool("edit_file", { path: "vendor/lib/x", oldText: "a", newText: "b" }))).toBe(blocked);
  });
});

describe("the cloud tools", () => {
  it("are the cloud catalogue's tools but the agents' own, which the runtime answers", () => {
    const offered = CloudToolCatalog.map((schema) => schema.function.name);
    expect(new Set(offered.filter((name) => !CLOUD_TOOLS.has(name)))).toEqual(new Set(["spawn_agent", "wait_agent"]));
    expect([...CLOUD_TOOLS].filter((name) => !offered.includes(name))).toEqual([]);
  });

  it("each run here: none of the table's cloud tools is answered as unknown", async () => {
    await setup();
    for (const name of CLOUD_TOOLS) {
      expect(await failure(tool(name, { path: "README.md", query: "Hello", content: "x" })), name).not.toBe(
        "Unknown tool or invalid arguments.",
      );
    }
  });

  it("stage through the edge cases of writing, editing and deleting", async () => {
    const { ws } = await setup({ files: { "a.txt": "base\n", "dir/b.txt": "one two one\n" } });
    expect(await failure(tool("write_file", { path: "new.txt", content: "n", expectedHash: await revisionHash("n") }))).toBe(
      "File no longer exists.",
    );
    expect(await tool("write_file", { path: "./new.txt", content: "n" })).toEqual({ path: "./new.txt", hash: await revisionHash("n"), bytes: 1 });
    // Writing the base text back removes the staged change.
    await tool("write_file", { path: "a.txt", content: "mine\n", expectedHash: await hashOf("a.txt") });
    await tool("write_file", { path: "a.txt", content: "base\n", expectedHash: await hashOf("a.txt") });
    expect(ws.info().staged).toEqual([{ path: "new.txt", status: "A", conflict: false }]);
    // Deleting a file that was only staged forgets it instead of staging a deletion.
    expect(await tool("delete_file", { path: "new.txt", expectedHash: await hashOf("new.txt") })).toEqual({ deleted: "new.txt" });
    expect(ws.info().staged).toEqual([]);
    for (const oldText of ["one", ""]) {
      expect(await failure(tool("edit_file", { path: "dir/b.txt", oldText, newText: "x", expectedHash: await hashOf("dir/b.txt") }))).toBe(
        "The original text must occur exactly once.",
      );
    }
    expect(await failure(tool("edit_file", { path: "dir/b.txt", oldText: "two" }))).toBe("Missing string: newText");
    expect(await failure(tool("write_file", { path: "x.txt" }))).toBe("Missing string: content");
    expect(await failure(tool("search_codebase", {}))).toBe("Missing string: query");
    expect(await failure(tool("delete_file", { path: "a.txt", expectedHash: "stale" }))).toBe("Revision conflict.");
    // A staged deletion is neither read nor listed; its folder stays.
    await tool("delete_file", { path: "dir/b.txt", expectedHash: await hashOf("dir/b.txt") });
    expect(await failure(read("dir/b.txt"))).toBe("File not found.");
    expect(await failure(read("dir"))).toBe("Path must name a file.");
    expect(await tool("list_directory", { path: "" })).toEqual([
      { name: "dir", directory: true },
      { name: "a.txt", directory: false },
    ]);
    expect(await CommandBridge("directory_list", { path: "dir" })).toEqual([]);
    expect(ws.info().staged).toEqual([{ path: "dir/b.txt", status: "D", conflict: false }]);
  });

  it("refuses other tools, bad arguments and the 66th pending operation, and keeps the approval round trip", async () => {
    const { setPermission } = await setup();
    for (const [name, args] of [
      ["execute_command", { command: "ls" }],
      ["git_push", {}],
      ["read_file", ["README.md"]],
      ["read_file", null],
      ["toString", {}],
    ] as const) {
      expect(await failure(looseBridge("tool_prepare", { tool: name, args })), name).toBe("Unknown tool or invalid arguments.");
    }
    const ids: string[] = [];
    for (let count = 0; count < 65; count++) {
      ids.push((await looseBridge("tool_prepare", { tool: "git_status", args: {} })).id);
    }
    expect(await failure(looseBridge("tool_prepare", { tool: "git_status", args: {} }))).toBe("Too many pending operations.");
    await looseBridge("tool_decide", { id: ids[0], approved: false });
    const write = await looseBridge("tool_prepare", { tool: "write_file", args: { path: "a", content: "a" } });
    expect(write).toMatchObject({ tool: "write_file", agentId: "user", needsApproval: true, args: { path: "a", content: "a" } });
    expect(write).not.toHaveProperty("approved");
    expect(write.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(await failure(CommandBridge("tool_execute", { id: write.id }))).toBe("User approval required.");
    expect(await failure(CommandBridge("tool_execute", { id: write.id }))).toBe("Unknown or consumed operation");
    expect(await failure(CommandBridge("tool_decide", { id: write.id, approved: true }))).toBe("Approval expired");

    setPermission("autonomous");
    const prepared = async (name: string) => (await looseBridge("tool_prepare", { tool: name, args: {} })).needsApproval;
    for (const id of ids.slice(1)) await CommandBridge("tool_decide", { id, approved: false });
    expect([await prepared("write_file"), await prepared("delete_file"), await prepared("read_file")]).toEqual([false, true, false]);
  });

  it("reads base files, refuses large and binary ones softly, and inspects the project", async () => {
    const github = new FakeGitHub();
    const big = "x".repeat(1_000_001);
    await github.commitFiles("main", { "README.md": big, "package.json": "{}\n", "AGENTS.md": "Be kind.\n" });
    await setup({ github });
    expect(await failure(read("README.md"))).toBe("File exceeds 1 MB.");
    const inspected = await tool<Record<string, { content: string }>>("inspect_project");
    expect(Object.keys(inspected)).toEqual(["AGENTS.md", "package.json"]);
    expect(inspected["package.json"]).toEqual({ path: "package.json", content: "{}\n", hash: await revisionHash("{}\n") });
    expect(await failure(tool("search_codebase", { query: "x" }))).toBe("Search requires at least two characters.");
  });

  it("names a committed file it cannot show in the diff instead of failing", async () => {
    const github = new FakeGitHub();
    const base = await github.commitFiles("main", { "big.txt": "y".repeat(1_000_001), "ok.txt": "ok\n" });
    const binary = await github.putBlob(new Uint8Array([0xff, 0xfe, 0x00]));
    for (const path of ["logo.img", "raw.img"]) github.trees.get(base)!.entries.push({ path, mode: "100644", type: "blob", sha: binary, size: 3 });
    const saved: Partial<CloudState> = {
      base,
      overlay: [
        ["big.txt", { content: "small\n", mode: "100644", baseBlob: github.trees.get(base)!.entries[0]!.sha }],
        ["logo.img", { content: "text now\n", mode: "100644", baseBlob: binary }],
        ["ok.txt", { content: "fine\n", mode: "100644", baseBlob: await textBlobId("ok\n") }],
      ],
    };
    await setup({ github, saved });
    expect(await failure(read("raw.img"))).toBe("Binary files cannot be opened in a cloud workspace.");
    const { stdout } = await tool<{ stdout: string }>("git_diff");
    expect(stdout.split("\n").filter((line) => line.startsWith("diff --git"))).toEqual([
      "diff --git a/big.txt b/big.txt (the committed file is binary or too large to show as a diff)",
      "diff --git a/logo.img b/logo.img (the committed file is binary or too large to show as a diff)",
      "diff --git a/ok.txt b/ok.txt",
    ]);
  });

  it("fetches at most 300 of 400 unfetched files and answers incomplete", async () => {
    const files = Object.fromEntries(Array.from({ length: 400 }, (_, index) => [`src/f${index}.ts`, `export const v${index} = ${index};\n`]));
    const { github } = await setup({ files });
    const result = await tool<{ results: unknown[]; scanned: number; total: number; incomplete: boolean }>("search_codebase", { query: "needle" });
    expect(result).toEqual({ results: [], scanned: 300, total: 400, incomplete: true });
    expect(github.blobReads).toBe(300);
  });

  it("trusts a low remaining-request count only while it is recent", async () => {
    let now = 1_000;
    const files = Object.fromEntries(Array.from({ length: 20 }, (_, index) => [`f${index}.txt`, `value ${index}\n`]));
    const github = new FakeGitHub();
    await github.commitFiles("main", files);
    github.rateLimit = 150;
    await setup({ github, now: () => now });
    expect(await tool("search_codebase", { query: "value" })).toMatchObject({ scanned: 0, incomplete: true });
    now += 600_001;
    // The count has not moved for ten minutes: one batch goes out, and the new count stops the rest.
    expect(await tool("search_codebase", { query: "value" })).toMatchObject({ scanned: 6, incomplete: true });
    expect(github.blobReads).toBe(6);
  });

  it("answers the Git tools with the status text and a diff that git apply accepts", async () => {
    const files = {
      "keep.txt": "same\n",
      "mod.txt": Array.from({ length: 20 }, (_, index) => `line ${index}\n`).join(""),
      "del.txt": "bye\n",
      "dir/tail.txt": "no newline",
      "run.sh": { content: "echo hi\n", mode: "100755" as const },
    };
    const { ws } = await setup({ files });
    await tool("edit_file", { path: "mod.txt", oldText: "line 10\n", newText: "line ten\nline ten and a half\n", expectedHash: await hashOf("mod.txt") });
    await tool("write_file", { path: "new/file.txt", content: "fresh\n" });
    await tool("delete_file", { path: "del.txt", expectedHash: await hashOf("del.txt") });
    await tool("write_file", { path: "dir/tail.txt", content: "no newline\nstill none", expectedHash: await hashOf("dir/tail.txt") });
    await tool("write_file", { path: "run.sh", content: "echo bye\n", expectedHash: await hashOf("run.sh") });
    const short = ws.info().base.slice(0, 7);
    const status = [`## ${ws.info().branch} (base ${short})`, "D  del.txt", "M  dir/tail.txt", "M  mod.txt", "A  new/file.txt", "M  run.sh"].join("\n");
    expect(await tool("git_status")).toEqual({ repository: true, stdout: status });
    expect(await CommandBridge("git_repository_state")).toEqual({
      repository: true,
      status,
      stdout: status,
      branch: ws.info().branch,
      remote: "https://github.com/owner/name",
      autoPush: false,
      canPush: false,
      files: ["mod.txt", "new/file.txt", "del.txt", "dir/tail.txt", "run.sh"],
    });
    const { stdout } = await tool<{ stdout: string }>("git_diff");
    expect(stdout).toContain("new file mode 100644");
    expect(stdout).toContain("deleted file mode 100644");
    expect(gitApplies(files, stdout)).toBe("ok");
  });
});

describe("the workspace's life", () => {
  it("reports a lost sign-in once until a request succeeds again, and keeps the staged work", async () => {
    const { github, events, ws } = await setup();
    await tool("write_file", { path: "a.txt", content: "a" });
    github.failure = new CloudError("unauthenticated", "Your GitHub sign-in is no longer valid.", 401);
    for (let round = 0; round < 2; round++) expect(await failure(read("src/a.ts"))).toBe("Your GitHub sign-in is no longer valid.");
    expect(events.authLost).toBe(1);
    github.failure = undefined;
    await read("src/a.ts");
    github.failure = new CloudError("unauthenticated", "Gone again.", 401);
    ws.blobs.clear();
    await failure(read("README.md"));
    expect(events.authLost).toBe(2);
    expect(ws.info().staged).toHaveLength(1);
  });

  it("shows a CloudError by its message alone", async () => {
    const github = new FakeGitHub();
    await github.commitFiles("main", { "a.txt": "a" });
    github.branchHead = async () => "not-a-commit";
    const error = await setup({ github }).then(() => undefined, (caught: unknown) => caught as CloudError);
    expect(error).toBeInstanceOf(CloudError);
    expect(error!.name).toBe("Error");
    expect(error!.code).toBe("upstream");
    expect(errorText(error)).toBe("GitHub returned an unexpected branch head.");
  });

  it("lets Stop reach an operation that is already running, and not the next one", async () => {
    const files = Object.fromEntries(Array.from({ length: 30 }, (_, index) => [`f${index}.txt`, `value ${index}\n`]));
    const { github, ws } = await setup({ files });
    let open!: () => void;
    github.blobGate = new Promise((resolve) => (open = resolve));
    const searching = tool<{ scanned: number; incomplete: boolean }>("search_codebase", { query: "value" });
    const reading = read("f29.txt");
    await new Promise((resolve) => setTimeout(resolve, 0));
    ws.cancel();
    open();
    expect(await searching).toMatchObject({ scanned: 0, incomplete: true });
    expect(await failure(reading)).toBe("AbortError: The operation was cancelled.");
    expect(github.blobReads).toBeLessThanOrEqual(7);
    github.blobGate = undefined;
    expect((await read("f29.txt")).content).toBe("value 29\n");
  });

  it("answers every handler but checkpoints_list with the closed text once closed", async () => {
    const { ws, github, changes, kv } = await setup();
    const published = changes.length;
    const stored = await kv.get(KEY);
    await ws.close();
    await ws.close();
    expect(github.closed).toBe(true);
    for (const name of Object.keys(ws.handlers).filter((entry) => entry !== "checkpoints_list")) {
      expect(await failure(looseBridge(name, { path: "README.md", tool: "read_file", args: {}, id: "x" })), name).toBe(
        "This cloud workspace is closed.",
      );
    }
    expect(Object.keys(ws.handlers).sort()).toEqual(
      ["checkpoints_list", "cloud_create_pr", "directory_list", "file_read", "git_repository_state", "tool_decide", "tool_execute", "tool_prepare"],
    );
    expect(await CommandBridge("checkpoints_list")).toEqual([]);
    await ws.stage(new Map([["late.txt", { content: "x", mode: "100644" }]]));
    expect(changes).toHaveLength(published);
    expect(await kv.get(KEY)).toEqual(stored);
  });
});

// The whole staged diff is handed to real Git, which must accept it against the base files.
const scratch = mkdtempSync(join(tmpdir(), "quorvane-cloud-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

function gitApplies(files: Record<string, FakeFile>, patch: string): string {
  const repo = mkdtempSync(join(scratch, "r"));
  const git = (...args: string[]) =>
    spawnSync("git", ["-c", "core.autocrlf=false", ...args], { cwd: repo, encoding: "utf8", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1", HOME: repo } });
  git("init", "-q");
  for (const [path, file] of Object.entries(files)) {
    if (typeof file !== "string" && !("content" in file)) continue;
    mkdirSync(dirname(join(repo, path)), { recursive: true });
    writeFileSync(join(repo, path), typeof file === "string" ? file : file.content, { mode: typeof file !== "string" && file.mode === "100755" ? 0o755 : 0o644 });
  }
  writeFileSync(join(repo, "change.patch"), patch);
  const result = git("apply", "--check", "change.patch");
  return result.status === 0 ? "ok" : `${result.stderr}\n${patch}`;
}
