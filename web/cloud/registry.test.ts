import { deferred, fakeShell } from "../core/native-fake";
import { beforeEach, describe, expect, it } from "vitest";
import { CommandBridge, installOverrides, type OverrideTable } from "../core/bridge";
import { errorText } from "../core/errors";
import { withDefaults } from "../core/settings";
import type { CloudInfo } from "../core/types";
import { testStore } from "../kit/testing";
import { FakeGitHub, serveGitHub } from "./fake-github";
import { fakeLocks } from "./fake-locks";
import { memoryKvStore, type KvStore } from "./kv";
import { createCloudRegistry } from "./registry";
import type { CloudTransport } from "./transport";

const host = { settings: () => withDefaults({ permission: "autonomous" }), onAuthLost: () => {} };

async function repository(fullName: string, id: number): Promise<FakeGitHub> {
  const github = new FakeGitHub();
  github.repository = { id, fullName, private: false, defaultBranch: "main" };
  await github.commitFiles("main", { "README.md": `# ${fullName}\n` });
  return github;
}

/** A registry whose transports are the fakes of the repositories named in the opening. */
function registryOf(fakes: Record<string, FakeGitHub>, kv: KvStore = memoryKvStore(), locks?: LockManager) {
  let asked = "";
  const registry = createCloudRegistry({
    kv: () => kv,
    locks: () => locks,
    transport: () => fakes[asked.toLowerCase()] as CloudTransport,
  });
  const heard: (CloudInfo | undefined)[] = [];
  registry.subscribe((info) => heard.push(info));
  return {
    registry,
    heard,
    open: (repo: string) => {
      asked = repo;
      return registry.open(repo, host);
    },
  };
}

async function stageThrough(handlers: OverrideTable, path: string) {
  const prepared = await handlers.tool_prepare!({ tool: "write_file", args: { path, content: "new\n" }, agentId: "user" });
  return handlers.tool_execute!({ id: prepared.id });
}

beforeEach(() => {
  fakeShell.reset();
  installOverrides(undefined);
});

describe("the registry", () => {
  it("opens, closes and wipes one at a time: a wipe asked during an opening runs after it", async () => {
    const github = await repository("owner/name", 1);
    const gate = deferred<void>();
    const identity = github.identity.bind(github);
    github.identity = async () => {
      await gate.promise;
      return identity();
    };
    const kv = memoryKvStore();
    await kv.set("u9:cloud:other/user", { v: 1 });
    const { open, registry, heard } = registryOf({ "owner/name": github }, kv);
    const opening = open("owner/name");
    const wiping = registry.wipe();
    gate.resolve();
    await opening;
    await wiping;
    // Had the wipe run first, the opening's saved state would have outlived it.
    expect(await kv.keys()).toEqual([]);
    expect(heard.map((info) => info?.repo)).toEqual(["owner/name", undefined]);
    expect(github.closed).toBe(true);
    expect(registry.current()).toBeUndefined();
  });

  it("passes on the current workspace's changes only, and closes the old one once the new one is open", async () => {
    const first = await repository("owner/name", 1);
    const second = await repository("owner/other", 2);
    const { open, heard, registry } = registryOf({ "owner/name": first, "owner/other": second });
    const a = await open("owner/name");
    await stageThrough(a.handlers, "a.txt");
    const b = await open("owner/other");
    expect(errorText(await stageThrough(a.handlers, "late.txt").catch((error: unknown) => error))).toBe("This cloud workspace is closed.");
    await stageThrough(b.handlers, "b.txt");
    expect(heard.map((info) => [info?.repo, info?.staged.map((file) => file.path)])).toEqual([
      ["owner/name", []],
      ["owner/name", ["a.txt"]],
      ["owner/other", []],
      ["owner/other", ["b.txt"]],
    ]);
    expect(registry.current()?.repo.fullName).toBe("owner/other");
  });

  it("closes a workspace of the same repository first, so its lock is free, and keeps the old one when an opening fails", async () => {
    const github = await repository("owner/name", 1);
    const refusing = await repository("owner/private", 3);
    refusing.push = false;
    const locks = fakeLocks();
    const { open, registry } = registryOf({ "owner/name": github, "owner/private": refusing }, memoryKvStore(), locks);
    await open("owner/name");
    const again = await open("OWNER/Name");
    expect(again.workspace).toBe("cloud://owner/name");
    expect(errorText(await open("owner/private").catch((error: unknown) => error))).toBe(
      "You need write access to owner/private to open it in a cloud workspace.",
    );
    expect(registry.current()?.repo.fullName).toBe("owner/name");
    expect(await again.handlers.git_repository_state!({})).toMatchObject({ repository: true });
    await expect(registry.reset()).resolves.toMatchObject({ repo: "owner/name", staged: [] });
    await registry.close();
    expect(errorText(await registry.resolveConflict("a", "mine").catch((error: unknown) => error))).toBe("No cloud workspace is open.");
  });
});

describe("the store with the registry", () => {
  function shellAnswers() {
    fakeShell
      .answer("workspace_current", null)
      .answer("github_sign_out", null)
      .answer("credential_status", { openrouter: false, nvidia: false, github: false })
      .answer("credential_storage", { openrouter: "keychain", nvidia: "keychain", github: "keychain" });
  }

  it("signing out closes the workspace and wipes every user's saved state on this device", async () => {
    shellAnswers();
    const github = await repository("owner/name", 1);
    serveGitHub(github, fakeShell);
    const kv = memoryKvStore();
    await kv.set("u1:cloud:ada/site", { v: 1, repo: "ada/site" });
    await kv.set("u2:cloud:bob/app", { v: 1, repo: "bob/app" });
    const registry = createCloudRegistry({ kv: () => kv, locks: () => undefined });
    const store = testStore({}, { registry });
    await store.getState().openCloud("owner/name");
    expect(store.getState().workspace).toBe("cloud://owner/name");
    expect(await kv.keys()).toContain("u123:cloud:owner/name");

    await store.getState().signOut();
    expect(await kv.keys()).toEqual([]);
    expect(store.getState().workspace).toBeUndefined();
    expect(fakeShell.commands()).toContain("github_sign_out");
    // Every command reaches the native side again.
    fakeShell.answer("file_read", "native");
    expect(await CommandBridge("file_read", { path: "README.md" })).toBe("native");
  });

  it.each([
    ["a refused sign-in opens the sign-in screen", "Connect GitHub first.", "Sign in to GitHub first.", true],
    ["a network failure is shown as one", "GitHub could not be reached.", "GitHub could not be reached.", false],
  ])("opening without a profile: %s", async (_name, failure, shown, signIn) => {
    shellAnswers();
    fakeShell.fail("github_profile", failure);
    const store = testStore({}, { registry: createCloudRegistry({ kv: () => memoryKvStore(), locks: () => undefined }) });
    const error = await store.getState().openCloud("owner/name").catch((caught: unknown) => caught);
    store.getState().report(error);
    expect([store.getState().error, store.getState().loginOpen, store.getState().workspace]).toEqual([shown, signIn, undefined]);
  });
});
