// A folder and a tool gateway in memory, answering through the fake shell
// as the native side answers: revision hashes, approvals and checkpoints.

import type { FakeShell } from "../core/native-fake";

export const STALE_HASH = "File changed or revision hash missing. Read the file again before editing.";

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
      case "git_diff":
        if (this.diff instanceof Error) throw this.diff.message;
        return { stdout: this.diff };
      default:
        throw "Unsupported file tool";
    }
  }
}
