// An in-memory GitHub behind the transport interface, for tests: branches,
// commits with their trees, blobs, a rate-limit count, and switches for the
// situations a workspace must survive (a moved or deleted branch, a refusal,
// a slow blob).

import { CloudError } from "../core/errors";
import { textBlobId } from "./hashes";
import { abortError, type CloudRepository, type CloudTransport, type CloudUser, type PullRequestAsk, type TreeEntry, type TreeListing } from "./transport";

export type FakeFile = string | { content: string; mode?: "100644" | "100755" } | { link: string } | { submodule: string };

const encoder = new TextEncoder();

export class FakeGitHub implements CloudTransport {
  user: CloudUser | undefined = { id: 123, login: "octo" };
  repository: CloudRepository = { id: 1, fullName: "owner/name", private: false, defaultBranch: "main" };
  push = true;
  readonly branches = new Map<string, string>();
  readonly trees = new Map<string, TreeListing>();
  readonly blobs = new Map<string, Uint8Array>();
  /** The count GitHub reports after each read; undefined for none. */
  rateLimit: number | undefined = 5_000;
  /** The next reads fail with this (a CloudError of a 403 or 429, say) until cleared. */
  failure: Error | undefined;
  /** While set, blob reads wait for it. */
  blobGate: Promise<void> | undefined;
  readonly calls: string[] = [];
  blobReads = 0;
  closed = false;
  onCommit: (part: unknown, position: { index: number; total: number }) => Promise<unknown> = () =>
    Promise.reject(new Error("No commit reply scripted."));
  onPullRequest: (ask: PullRequestAsk) => Promise<{ number: number; url: string }> = () =>
    Promise.reject(new Error("No pull request reply scripted."));
  /** Every commit part sent, in order. */
  readonly parts: { repo: string; branch: string; parent: string; message: string; changes: Record<string, unknown>[] }[] = [];
  private commits = 0;

  /** Answers commit parts as the service does: each becomes a commit on its branch, on top of its parent. */
  acceptCommits(): void {
    this.onCommit = async (part) => {
      const request = part as FakeGitHub["parts"][number];
      const files = this.filesAt(request.parent);
      for (const change of request.changes) {
        const path = change.path as string;
        if (change.delete === true) delete files[path];
        else files[path] = { content: change.content as string, mode: change.mode as "100644" | "100755" };
      }
      const commit = await this.commitFiles(request.branch, files);
      return { commit, url: `https://github.com/${this.repository.fullName}/commit/${commit}` };
    };
  }

  /** The plain files of a commit's tree. */
  filesAt(commit: string): Record<string, FakeFile> {
    const files: Record<string, FakeFile> = {};
    for (const entry of this.trees.get(commit)?.entries ?? []) {
      if (entry.type !== "blob" || entry.mode === "120000") continue;
      const content = new TextDecoder().decode(this.blobs.get(entry.sha));
      files[entry.path] = { content, mode: entry.mode === "100755" ? "100755" : "100644" };
    }
    return files;
  }

  /** Makes a commit of these files on the branch (created when missing) and answers its id. */
  async commitFiles(branch: string, files: Record<string, FakeFile>): Promise<string> {
    const entries: TreeEntry[] = [];
    const folders = new Set<string>();
    for (const [path, file] of Object.entries(files)) {
      const parts = path.split("/");
      for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join("/"));
      if (typeof file === "object" && "link" in file) {
        const bytes = encoder.encode(file.link);
        const sha = await textBlobId(file.link);
        this.blobs.set(sha, bytes);
        entries.push({ path, mode: "120000", type: "blob", sha, size: bytes.length });
      } else if (typeof file === "object" && "submodule" in file) {
        entries.push({ path, mode: "160000", type: "commit", sha: file.submodule });
      } else {
        const content = typeof file === "string" ? file : file.content;
        const mode = typeof file === "string" ? "100644" : (file.mode ?? "100644");
        const bytes = encoder.encode(content);
        const sha = await textBlobId(content);
        this.blobs.set(sha, bytes);
        entries.push({ path, mode, type: "blob", sha, size: bytes.length });
      }
    }
    for (const folder of folders) entries.push({ path: folder, mode: "040000", type: "tree", sha: await textBlobId(`tree ${folder}`) });
    entries.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    const id = await textBlobId(`commit ${++this.commits}`);
    this.trees.set(id, { entries, truncated: false });
    this.branches.set(branch, id);
    return id;
  }

  /** Stores raw bytes as a blob, answering its id. */
  async putBlob(bytes: Uint8Array): Promise<string> {
    const sha = await textBlobId(`raw ${this.blobs.size} ${bytes.length}`);
    this.blobs.set(sha, bytes);
    return sha;
  }

  deleteBranch(branch: string): void {
    this.branches.delete(branch);
  }

  private read(name: string): void {
    this.calls.push(name);
    if (this.failure) throw this.failure;
  }

  async identity(): Promise<CloudUser> {
    this.calls.push("identity");
    if (!this.user) throw new CloudError("unauthenticated", "Sign in to GitHub first.");
    return this.user;
  }

  async open(repo: string): Promise<{ repo: CloudRepository }> {
    this.read("open");
    if (repo.toLowerCase() !== this.repository.fullName.toLowerCase()) {
      throw new Error("GitHub could not find what this workspace asked for. The repository, branch or commit may be gone.");
    }
    if (!this.push) throw new CloudError("no_access", `You need write access to ${repo} to open it in a cloud workspace.`, 403);
    return { repo: { ...this.repository } };
  }

  async branchHead(_repo: string, branch: string): Promise<string | undefined> {
    this.read(`branchHead ${branch}`);
    return this.branches.get(branch);
  }

  async tree(_repo: string, commit: string): Promise<TreeListing> {
    this.read(`tree ${commit}`);
    const listing = this.trees.get(commit);
    if (!listing) throw new Error("GitHub could not find what this workspace asked for. The repository, branch or commit may be gone.");
    return { entries: listing.entries.map((entry) => ({ ...entry })), truncated: listing.truncated };
  }

  async blob(_repo: string, sha: string, signal?: AbortSignal): Promise<Uint8Array> {
    if (signal?.aborted) throw abortError();
    this.read(`blob ${sha}`);
    this.blobReads++;
    if (this.blobGate) await this.blobGate;
    if (signal?.aborted) throw abortError();
    const bytes = this.blobs.get(sha);
    if (!bytes) throw new Error("GitHub could not find what this workspace asked for. The repository, branch or commit may be gone.");
    if (bytes.length > 1_000_000) throw new Error("File exceeds 1 MB.");
    if (this.rateLimit !== undefined) this.rateLimit = Math.max(0, this.rateLimit - 1);
    return bytes.slice();
  }

  commit(part: unknown, position: { index: number; total: number }): Promise<unknown> {
    this.calls.push(`commit ${position.index}/${position.total}`);
    this.parts.push(structuredClone(part) as FakeGitHub["parts"][number]);
    return this.onCommit(part, position);
  }

  pullRequest(ask: PullRequestAsk): Promise<{ number: number; url: string }> {
    this.calls.push("pullRequest");
    return this.onPullRequest(ask);
  }

  remaining(): number | undefined {
    return this.rateLimit;
  }

  close(): void {
    this.closed = true;
  }
}

/** What a test shell offers to answer a command with (the fake shell of the core's tests). */
export interface AnsweringShell {
  on(cmd: string, handler: (args: Record<string, unknown>) => unknown): unknown;
}

function base64(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  // GitHub wraps its Base64 text in lines of 60 characters.
  return btoa(binary).replace(/.{60}/g, "$&\n");
}

/** The failure text a native command answers for an error of the fake. */
function nativeText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Puts the fake GitHub behind the native commands the desktop transport
 * sends, answering in the shapes the native side answers: `github_profile`,
 * `cloud_read` (every record with GitHub's remaining count), `cloud_commit`
 * (the service's status and body) and `github_create_pr`.
 */
export function serveGitHub(github: FakeGitHub, shell: AnsweringShell): void {
  shell.on("github_profile", async () => {
    try {
      const user = await github.identity();
      return { id: user.id, login: user.login, name: null };
    } catch {
      throw "Connect GitHub first.";
    }
  });
  shell.on("cloud_read", async ({ repo, kind, id }) => {
    try {
      const remaining = github.rateLimit ?? null;
      if (kind === "repo") {
        if (String(repo).toLowerCase() !== github.repository.fullName.toLowerCase()) return github.open(String(repo));
        const { fullName, id: repoId, private: hidden, defaultBranch } = github.repository;
        github.calls.push("open");
        if (github.failure) throw github.failure;
        return { defaultBranch, fullName, id: repoId, private: hidden, push: github.push, remaining };
      }
      if (kind === "ref") return { sha: (await github.branchHead(String(repo), String(id))) ?? null, remaining };
      if (kind === "tree") return { ...(await github.tree(String(repo), String(id))), remaining };
      const bytes = await github.blob(String(repo), String(id));
      return { content: base64(bytes), size: bytes.length, remaining: github.rateLimit ?? null };
    } catch (error) {
      throw nativeText(error);
    }
  });
  shell.on("cloud_commit", async ({ request, part, parts }) => {
    try {
      return { body: await github.commit(request, { index: Number(part ?? 1), total: Number(parts ?? 1) }), status: 200 };
    } catch (error) {
      // A scripted refusal of the service: {status, body}.
      if (typeof error === "object" && error !== null && "status" in error && "body" in error) return error;
      throw nativeText(error);
    }
  });
  shell.on("github_create_pr", async (args) => {
    try {
      const { number, url } = await github.pullRequest(args as unknown as PullRequestAsk);
      return { html_url: url, number };
    } catch (error) {
      throw nativeText(error);
    }
  });
}
