// A folder and a tool gateway in memory, answering through the fake shell
// as the native side answers: revision hashes, approvals and checkpoints.

import type { FakeShell } from "../core/native-fake";

export const STALE_HASH = "File changed or revision hash missing. Read the file again before editing.";

export const NOT_A_REPOSITORY =
  "This folder is not a Git repository. Open or clone a repository to use source control. You can still edit files here.";
export const NO_ORIGIN_MESSAGE = "Set this repository's origin to your GitHub repository before pushing.";
export const DESTINATION_CHANGED = "GitHub destination changed. Review the repository and try again.";

/** A repository as the fake answers for it: what the native Git tools would read and change. */
export interface FakeGit {
  branch: string;
  /** The GitHub origin in its normal form; none: no origin. */
  remote?: string;
  /** Changed files, as the state lists them. */
  changed: Set<string>;
  /** The remote the agent may push to without asking. */
  grant?: string;
  commits: { message: string; paths: string[]; asBot: boolean; branch: string }[];
  pushes: string[];
  /** Tools that fail with this text instead of running. */
  failures: Map<string, string>;
}

export function fakeGit(patch: Partial<FakeGit> = {}): FakeGit {
  return {
    branch: "quorvane/task",
    remote: "https://github.com/octo/site.git",
    changed: new Set(),
    commits: [],
    pushes: [],
    failures: new Map(),
    ...patch,
  };
}

const featureBranch = (name: string) => name.startsWith("quorvane/") && name.length > "quorvane/".length;

interface Prepared {
  tool: string;
  args: Record<string, unknown>;
  approved: boolean;
}

interface Snapshot {
  id: string;
  label: string;
  time: number;
  truncated: boolean;
  files: Map<string, string>;
}

export class FakeWorkspace {
  readonly files = new Map<string, string>();
  readonly checkpoints: Snapshot[] = [];
  /** Tools that ask the user first. */
  readonly approval = new Set(["restore_checkpoint"]);
  diff: string | Error = "";
  /** The folder's repository; none: the folder is not one. */
  git: FakeGit | undefined;
  /** When set, reading the repository state fails with this text. */
  gitStateError: string | undefined;
  private pending = new Map<string, Prepared>();
  private nextId = 1;

  constructor(files: Record<string, string>) {
    for (const [path, content] of Object.entries(files)) this.files.set(path, content);
  }

  /** A stand-in for the SHA-256 revision: equal exactly when the texts are. */
  hash(content: string): string {
    return `rev:${content.length}:${content}`;
  }

  install(shell: FakeShell): void {
    shell
      .on("directory_list", ({ path }) => this.list(String(path)))
      .on("file_read", ({ path }) => this.read(String(path)))
      .on("git_repository_state", () => this.gitState())
      .on("git_push_permission", ({ enabled, expectedRemote }) => this.pushPermission(enabled === true, expectedRemote))
      .on("checkpoints_list", () =>
        [...this.checkpoints].reverse().map(({ id, label, time, truncated }) => ({ id, label, time, truncated })),
      )
      .on("tool_prepare", ({ tool, args, agentId }) => {
        const id = `op-${this.nextId++}`;
        const needsApproval = this.approval.has(String(tool));
        this.pending.set(id, { tool: String(tool), args: args as Record<string, unknown>, approved: !needsApproval });
        return { id, tool, args, agentId, needsApproval, approved: !needsApproval, workspace: "/w" };
      })
      .on("tool_decide", ({ id, approved }) => {
        const entry = this.pending.get(String(id));
        if (approved === true && !entry) throw "Approval expired";
        if (approved === true && entry) entry.approved = true;
        else this.pending.delete(String(id));
        return null;
      })
      .on("tool_execute", ({ id }) => {
        const entry = this.pending.get(String(id));
        if (!entry) throw "Unknown or consumed operation";
        this.pending.delete(String(id));
        if (!entry.approved) throw "User approval required.";
        return this.run(entry.tool, entry.args);
      });
  }

  gitState(): Record<string, unknown> {
    if (this.gitStateError !== undefined) throw this.gitStateError;
    const git = this.git;
    if (!git) return { autoPush: false, message: NOT_A_REPOSITORY, repository: false };
    const status = [`## ${git.branch}`, ...[...git.changed].sort().map((path) => ` M ${path}`)].join("\n");
    const files = [...git.changed].sort();
    if (git.remote === undefined) {
      return { autoPush: false, canPush: false, files, message: NO_ORIGIN_MESSAGE, repository: true, status, stdout: status };
    }
    return {
      autoPush: git.grant === git.remote,
      branch: git.branch,
      canPush: featureBranch(git.branch),
      files,
      remote: git.remote,
      repository: true,
      status,
      stdout: status,
    };
  }

  private pushPermission(enabled: boolean, expectedRemote: unknown): null {
    const git = this.git;
    if (!enabled) {
      // Taking a permission back needs nothing but the folder.
      if (git) git.grant = undefined;
      return null;
    }
    if (!git || git.remote === undefined) throw NO_ORIGIN_MESSAGE;
    if (expectedRemote !== git.remote) throw DESTINATION_CHANGED;
    git.grant = git.remote;
    return null;
  }

  private runGit(tool: string, args: Record<string, unknown>): unknown {
    const git = this.git;
    if (!git) throw NOT_A_REPOSITORY;
    const failure = git.failures.get(tool);
    if (failure !== undefined) throw failure;
    switch (tool) {
      case "git_branch":
      case "git_checkout":
        git.branch = String(args.name);
        return { stdout: "" };
      case "git_commit": {
        const paths = Array.isArray(args.paths) ? args.paths.map(String) : [];
        if (paths.length === 0) throw "Nothing to commit.";
        git.commits.push({ message: String(args.message), paths, asBot: args.asBot === true, branch: git.branch });
        for (const path of paths) git.changed.delete(path);
        return { stdout: "" };
      }
      case "git_push":
        if (!featureBranch(git.branch)) throw "AI can only push quorvane/ feature branches.";
        git.pushes.push(git.branch);
        return { stdout: "" };
      default:
        return { stdout: "" };
    }
  }

  private list(path: string) {
    const prefix = path === "." || path === "" ? "" : path + "/";
    const seen = new Map<string, boolean>();
    for (const file of this.files.keys()) {
      if (!file.startsWith(prefix)) continue;
      const [name, ...rest] = file.slice(prefix.length).split("/");
      if (name !== undefined) seen.set(name, (seen.get(name) ?? false) || rest.length > 0);
    }
    return [...seen.entries()]
      .map(([name, directory]) => ({ directory, name, path: prefix + name }))
      .sort((a, b) => Number(b.directory) - Number(a.directory) || (a.name < b.name ? -1 : 1));
  }

  private read(path: string) {
    const content = this.files.get(path);
    if (content === undefined) throw "No such file or directory (os error 2)";
    return { content, hash: this.hash(content), path };
  }

  private snapshot(label: string): Snapshot {
    const snap = { id: `cp-${this.nextId++}`, label, time: 1_700_000_000_000 + this.nextId, truncated: false, files: new Map(this.files) };
    this.checkpoints.push(snap);
    return snap;
  }

  private run(tool: string, args: Record<string, unknown>): unknown {
    switch (tool) {
      case "write_file": {
        const path = String(args.path);
        const current = this.files.get(path);
        const expected = typeof args.expectedHash === "string" ? args.expectedHash : undefined;
        this.snapshot("Before file write");
        if (current === undefined && expected !== undefined) throw "File no longer exists.";
        if (current !== undefined && expected !== this.hash(current)) throw STALE_HASH;
        const content = String(args.content);
        this.files.set(path, content);
        this.git?.changed.add(path);
        return { bytes: content.length, hash: this.hash(content), path };
      }
      case "search_codebase": {
        const query = String(args.query);
        const hits: { line: number; path: string; text: string }[] = [];
        for (const [path, content] of this.files) {
          content.split("\n").forEach((text, index) => {
            if (text.includes(query)) hits.push({ line: index + 1, path, text });
          });
        }
        return hits;
      }
      case "create_checkpoint": {
        const snap = this.snapshot(typeof args.label === "string" ? args.label : "Checkpoint");
        return { id: snap.id, label: snap.label, truncated: snap.truncated };
      }
      case "restore_checkpoint": {
        const snap = this.checkpoints.find((entry) => entry.id === args.id);
        if (!snap) throw "Query returned no rows";
        const backup = this.snapshot("Before restore / safety backup");
        for (const [path, content] of snap.files) this.files.set(path, content);
        return {
          backup: { id: backup.id, label: backup.label, truncated: false },
          note: "Newer files are preserved. This restores captured text files only.",
          restored: snap.files.size,
          truncated: snap.truncated,
        };
      }
      case "git_branch":
      case "git_checkout":
      case "git_commit":
      case "git_push":
        return this.runGit(tool, args);
      case "git_diff":
        if (this.diff instanceof Error) throw this.diff.message;
        return { stdout: this.diff };
      default:
        throw "Unsupported file tool";
    }
  }
}
