import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandBridge, installOverrides } from "../core/bridge";
import { CloudError, errorText } from "../core/errors";
import { withDefaults } from "../core/settings";
import type { CloudInfo, PreparedOperation } from "../core/types";
import { cleanMessage, messageProblem, packParts, type ChangeRecord } from "./commits";
import { FakeGitHub, type FakeFile } from "./fake-github";
import { memoryKvStore } from "./kv";
import type { CloudState } from "./model";
import { CloudWorkspace, type CloudDeps } from "./workspace";

// The bridge as a caller that does not keep to the declared table would use
// it: what the cloud workspace itself refuses is what these cases look at.
const looseBridge = CommandBridge as unknown as <T = PreparedOperation>(name: string, args?: Record<string, unknown>) => Promise<T>;

const KEY = "u123:cloud:owner/name";
const TASK = "quorvane/task-aaaaaaaaaaaa";
const HEAD = "f".repeat(40);

const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => "succeeded",
    (error: unknown) => error,
  );

interface Setup {
  files?: Record<string, FakeFile>;
  overlay?: CloudState["overlay"];
  published?: boolean;
  pullRequest?: CloudState["pullRequest"];
}

/** A workspace on the fake GitHub, reached through the bridge as the agent and the page reach it. */
async function setup(options: Setup = {}) {
  const github = new FakeGitHub();
  const base = await github.commitFiles("main", options.files ?? { "README.md": "# Hello\n" });
  if (options.published) github.branches.set(TASK, base);
  github.acceptCommits();
  const kv = memoryKvStore();
  if (options.overlay || options.published) {
    const saved: CloudState = {
      v: 1,
      repo: "owner/name",
      repoId: 1,
      defaultBranch: "main",
      base,
      branch: TASK,
      published: options.published ?? false,
      overlay: options.overlay ?? [],
      ...(options.pullRequest ? { pullRequest: options.pullRequest } : {}),
    };
    await kv.set(KEY, saved);
  }
  const changes: CloudInfo[] = [];
  const waits: number[] = [];
  const deps: CloudDeps = {
    transport: github,
    kv,
    settings: () => withDefaults({ permission: "autonomous" }),
    onAuthLost: () => {},
    onChange: (info) => changes.push(info),
    random: (bytes) => bytes.fill(0xaa),
    // The rate-limit wait is recorded and over at once, unless a test holds it.
    wait: (ms, signal) => {
      waits.push(ms);
      if (!holdWaits) return Promise.resolve();
      return new Promise((_resolve, reject) => {
        signal.addEventListener("abort", () => reject(new Error("aborted")), { once: true });
      });
    },
  };
  let holdWaits = false;
  const ws = await CloudWorkspace.open("owner/name", deps);
  installOverrides(ws.handlers);
  return {
    github,
    kv,
    ws,
    base,
    changes,
    waits,
    holdWaits: () => (holdWaits = true),
  };
}

const prepare = (args: Record<string, unknown>) =>
  CommandBridge("tool_prepare", { tool: "git_commit", args, agentId: "main" });

/** Reviews and runs a commit as the approval dialog does: prepare, approve, execute. */
async function commit(args: Record<string, unknown>) {
  const prepared = await prepare(args);
  expect(prepared.needsApproval).toBe(true);
  await CommandBridge("tool_decide", { id: prepared.id, approved: true });
  return CommandBridge("tool_execute", { id: prepared.id }) as Promise<{ stdout: string; commit: string; branch: string; url: string }>;
}

async function write(path: string, content: string) {
  const expectedHash = await CommandBridge("file_read", { path }).then(
    (file) => file.hash,
    () => undefined,
  );
  const args = { path, content, ...(expectedHash ? { expectedHash } : {}) };
  const prepared = await CommandBridge("tool_prepare", { tool: "write_file", args, agentId: "main" });
  return CommandBridge("tool_execute", { id: prepared.id });
}

const staged = (count: number, size = 1): CloudState["overlay"] =>
  Array.from({ length: count }, (_, i) => [`f/${String(i).padStart(3, "0")}.txt`, { content: "x".repeat(size), mode: "100644" }]);

afterEach(() => installOverrides(undefined));

describe("the commit message", () => {
  it.each([
    ["a message of 480 characters", "a".repeat(480), undefined],
    ["481 characters", "a".repeat(481), "Commit messages are limited to 480 characters."],
    ["a blank message", " \t\n\u0007 ", "Enter a commit message."],
    ["a Signed-off-by line", "fix\n\nSigned-off-by: x", "Commit messages cannot contain trailer lines such as Co-authored-by."],
    ["an indented trailer with spaces before its colon", "fix\n  Co-Authored-By  : x", "Commit messages cannot contain trailer lines such as Co-authored-by."],
    ["lines that only look like trailers", "fix\n-by: x\nBy: x\nReviewed-by x\nFixed-by-design: x", undefined],
    ["480 astral characters, 960 code units", "😀".repeat(480), undefined],
    ["a huge text", "a".repeat(10_000_000), "Commit messages are limited to 480 characters."],
  ])("%s", (_name, message, problem) => {
    expect(messageProblem(message, 480)).toBe(problem);
  });

  it("is cleaned of edge spaces, control characters and lone surrogate halves", () => {
    expect(cleanMessage("  fix  ")).toBe("fix");
    expect(cleanMessage("\u00a0a\u0000b\u001bc\nd\ud800\u3000")).toBe("abc\nd\ufffd");
  });
});

describe("packing the parts", () => {
  const head = { repo: "owner/name", branch: TASK, parent: HEAD, message: "m" };
  const text = (path: string, bytes: number): ChangeRecord => ({ path, content: "x".repeat(bytes), mode: "100644" });

  it("fills the first part with room first, in path order, and refuses what cannot fit", () => {
    const parts = packParts(head, [text("a", 100_000), text("b", 150_000), text("c", 100_000), text("d", 30_000)]);
    expect(parts.map((part) => part.map((record) => record.path))).toEqual([["a", "c", "d"], ["b"]]);
    expect(() => packParts(head, [text("a", 240_000)])).toThrow("This commit is too large to publish at once. Commit fewer files.");
    expect(() => packParts(head, Array.from({ length: 10 }, (_, i) => text(`p${i}`, 200_000)))).toThrow(/too large to publish/);
  });
});

describe("committing", () => {
  it("reviews the files, then sends 101 files as parts of 100 and 1, the second on the first's commit", async () => {
    const { ws, github, kv } = await setup({ overlay: staged(101) });
    const prepared = await prepare({ message: "  Add files  ", paths: ws.info().staged.map((file) => file.path) });
    expect(prepared.review).toMatchObject({ repo: "owner/name", branch: TASK, message: "Add files" });
    const review = prepared.review as { files: unknown[]; diff: string };
    expect(review.files[0]).toEqual({ path: "f/000.txt", status: "A" });
    expect(review.diff).toContain("+++ b/f/100.txt");
    await CommandBridge("tool_decide", { id: prepared.id, approved: true });
    const answer = (await CommandBridge("tool_execute", { id: prepared.id })) as { stdout: string; commit: string; url: string };

    expect(github.parts.map((part) => part.changes.length)).toEqual([100, 1]);
    const [first, second] = github.parts;
    expect(first?.message).toBe("Add files");
    expect(second?.message).toBe("Add files (part 2 of 2)");
    const firstCommit = [...github.trees.keys()].at(-2);
    expect(second?.parent).toBe(firstCommit);
    expect(answer).toMatchObject({ stdout: `Committed 101 file(s) to ${TASK} on GitHub.`, commit: github.branches.get(TASK) });
    expect(answer.url).toBe(`https://github.com/owner/name/commit/${answer.commit}`);
    expect(ws.info()).toMatchObject({ base: answer.commit, published: true, staged: [] });
    expect(((await kv.get(KEY)) as CloudState).overlay).toEqual([]);
    // The committed text is read from the cache, not fetched again.
    const reads = github.blobReads;
    expect((await CommandBridge("file_read", { path: "f/007.txt" })).content).toBe("x");
    expect(github.blobReads).toBe(reads);
  });

  it("refuses paths that are not staged, decisions still open and an edit made after the review", async () => {
    const { ws } = await setup({
      overlay: [
        ["a.txt", { content: "a", mode: "100644" }],
        ["b.txt", { content: "b", mode: "100644", conflict: true }],
      ],
    });
    expect(errorText(await failure(prepare({ message: "m", paths: [] })))).toBe("List the staged files to commit in paths.");
    expect(errorText(await failure(prepare({ message: "m", paths: ["c.txt"] })))).toBe(
      "c.txt is not staged. Use git_status to list staged files.",
    );
    expect(errorText(await failure(prepare({ message: "m", paths: ["b.txt"] })))).toBe(
      "The branch changed on GitHub. b.txt needs a decision (keep or discard your version) before it can be committed.",
    );
    const prepared = await prepare({ message: "m", paths: ["./a.txt", "a.txt"] });
    await write("a.txt", "changed");
    await CommandBridge("tool_decide", { id: prepared.id, approved: true });
    expect(errorText(await failure(CommandBridge("tool_execute", { id: prepared.id })))).toBe(
      "Staged files changed after review. Review the commit again.",
    );
    expect(ws.info().published).toBe(false);
  });

  it("follows a branch moved on part 2 of 3: part 1 stays, the base takes the head, conflicts are marked, the pull request stays", async () => {
    const big = (letter: string) => letter.repeat(150_000);
    const { ws, github } = await setup({
      files: { "README.md": "# Hello\n", "b.txt": "old b", "c.txt": "old c" },
      published: true,
      pullRequest: { number: 7, url: "https://github.com/owner/name/pull/7" },
    });
    await write("a.txt", big("a"));
    await write("b.txt", big("b"));
    await write("c.txt", big("c"));
    const accept = github.onCommit;
    let moved = "";
    github.onCommit = async (part, position) => {
      if (position.index === 1) return accept(part, position);
      // Someone else pushed to the task branch: c.txt changed there too.
      const files = github.filesAt((part as { parent: string }).parent);
      moved = await github.commitFiles(TASK, { ...files, "c.txt": "theirs" });
      throw new CloudError("branch_moved", "The branch moved.", 409, { head: moved });
    };
    const error = (await failure(commit({ message: "Big", paths: ["a.txt", "b.txt", "c.txt"] }))) as CloudError;

    expect(github.calls.filter((call) => call.startsWith("commit"))).toEqual(["commit 1/3", "commit 2/3"]);
    expect(error).toBeInstanceOf(CloudError);
    expect(error.code).toBe("branch_moved");
    expect(error.detail).toEqual({ head: moved });
    expect(error.message).toBe(
      "The branch changed on GitHub. 1 staged file(s) need a decision before you commit again: c.txt." +
        " 1 of 3 parts were committed; the other files are still staged.",
    );
    expect(ws.info()).toMatchObject({
      base: moved,
      branch: TASK,
      published: true,
      pullRequest: { number: 7 },
      staged: [
        { path: "b.txt", status: "M", conflict: false },
        { path: "c.txt", status: "M", conflict: true },
      ],
    });
  });

  it("fails at once on a rate limit of part 1, waits (at most 65 s) and retries a later part once, then gives up", async () => {
    const first = await setup({ overlay: staged(2) });
    first.github.onCommit = () => Promise.reject(new CloudError("rate_limited", "Too many requests.", 429, { retryAfter: 30 }));
    expect(errorText(await failure(commit({ message: "m", paths: ["f/000.txt", "f/001.txt"] })))).toBe("Too many requests.");
    expect(first.waits).toEqual([]);
    installOverrides(undefined);

    const { github, waits, ws } = await setup({ overlay: staged(201) });
    const accept = github.onCommit;
    let limited = 0;
    github.onCommit = (part, position) => {
      if (position.index === 2 && limited++ < 1) return Promise.reject(new CloudError("rate_limited", "Too many requests.", 429, { retryAfter: 120 }));
      if (position.index === 3) return Promise.reject(new CloudError("rate_limited", "Too many requests.", 429, {}));
      return accept(part, position);
    };
    const error = (await failure(commit({ message: "m", paths: ws.info().staged.map((file) => file.path) }))) as CloudError;
    expect(waits).toEqual([65_000]);
    expect(github.calls.filter((call) => call.startsWith("commit"))).toEqual([
      "commit 1/3",
      "commit 2/3",
      "commit 2/3",
      "commit 3/3",
    ]);
    expect(error.code).toBe("rate_limited");
    expect(error.status).toBe(429);
    // The progress is said once, by the limit's own text.
    expect(error.message).toBe(
      "GitHub publishing is limited to 10 commits a minute. 2 of 3 parts were committed; the other files are still staged." +
        " Wait a minute, then commit again.",
    );
    expect(ws.info().staged).toHaveLength(1);
  });

  it("stops during a rate-limit wait with the progress so far", async () => {
    const { github, ws, holdWaits, waits } = await setup({ overlay: staged(101) });
    holdWaits();
    const accept = github.onCommit;
    github.onCommit = (part, position) =>
      position.index === 2 ? Promise.reject(new CloudError("rate_limited", "Too many requests.", 429, {})) : accept(part, position);
    const running = failure(commit({ message: "m", paths: ws.info().staged.map((file) => file.path) }));
    await vi.waitFor(() => expect(waits).toHaveLength(1));
    ws.cancel();
    expect(errorText(await running)).toBe(
      "Stopped before the commit was complete. 1 of 2 parts were committed; the other files are still staged.",
    );
  });

  it("answers an odd service reply as unexpected", async () => {
    const { github } = await setup({ overlay: staged(1) });
    github.onCommit = () => Promise.resolve({ commit: "not-a-commit" });
    const error = (await failure(commit({ message: "m", paths: ["f/000.txt"] }))) as CloudError;
    expect([error.code, error.message]).toEqual([
      "upstream",
      "The commit was answered in an unexpected way. Check the branch on GitHub before committing again.",
    ]);
  });
});

describe("the pull request", () => {
  const open = (args: Record<string, unknown>) => looseBridge<{ number: number; html_url: string }>("cloud_create_pr", args);

  it("needs a commit and a title, records what GitHub answers, and is forgotten with a new task branch", async () => {
    const { ws, github } = await setup({ overlay: staged(1) });
    expect(errorText(await failure(open({ title: "T" })))).toBe("Commit your changes before opening a pull request.");
    await commit({ message: "m", paths: ["f/000.txt"] });
    expect(errorText(await failure(open({ title: "" })))).toBe("Enter a pull request title of at most 250 characters.");
    expect(errorText(await failure(open({ title: "t".repeat(251) })))).toBe("Enter a pull request title of at most 250 characters.");

    const asked: unknown[] = [];
    github.onPullRequest = async (ask) => {
      asked.push(ask);
      return { number: 12, url: "https://evil.example/pull/12" };
    };
    expect(await open({ title: "Add f" })).toEqual({ number: 12, html_url: "https://github.com/owner/name/pull/12" });
    expect(asked).toEqual([{ repo: "owner/name", base: "main", head: TASK, title: "Add f", body: "" }]);
    expect(ws.info().pullRequest).toEqual({ number: 12, url: "https://github.com/owner/name/pull/12" });

    github.onPullRequest = async () => ({ number: 1.5, url: "" });
    expect(errorText(await failure(open({ title: "Again" })))).toBe("GitHub returned an unexpected answer for the pull request.");

    await ws.reset();
    expect(ws.info().pullRequest).toBeUndefined();
    expect(ws.info().published).toBe(false);
  });
});
