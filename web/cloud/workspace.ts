// One GitHub repository opened without a clone: the tree at the base commit,
// the staged overlay on top of it, and the task branch the overlay will be
// published to. The whole state is saved after every change, so staged work
// survives a restart; a Web Lock keeps a second tab off the same repository.
// Its dependencies (GitHub, storage, settings, the store's callbacks) are
// handed in, so the object itself knows nothing of the page around it.

import { requiresApproval } from "../agent/policy";
import type { CommandAnswer, CommandArgsOf, CommandName, OverrideHandler, OverrideTable } from "../core/bridge";
import { CloudError, errorText } from "../core/errors";
import type { Settings } from "../core/settings";
import type { CloudInfo, CloudStagedFile, DirEntry, GitState, PreparedOperation } from "../core/types";
import { BlobCache } from "./blob-cache";
import { combineDiffs, fileDiff } from "./diff";
import {
  CHANGED_AFTER_REVIEW,
  cleanMessage,
  COMMIT_BEFORE_PR,
  commitPart,
  fingerprint,
  LIST_PATHS,
  MESSAGE_LIMIT,
  messageProblem,
  movedText,
  needsDecision,
  notStaged,
  OPEN_ON_GITHUB,
  packParts,
  PR_TITLE_LIMIT,
  prTitleProblem,
  progressSentence,
  rateLimitedTwice,
  STOPPED,
  UNEXPECTED_COMMIT,
  UNEXPECTED_PR,
  type ChangeRecord,
  type PartHead,
} from "./commits";
import { blobId, revisionHash } from "./hashes";
import type { KvStore } from "./kv";
import { HELD_ELSEWHERE, lockName, takeLock, type Release } from "./lock";
import {
  cleanSavedState,
  indexTree,
  isCommitId,
  isDirectory,
  listFolder,
  obstruction,
  revalidateOverlay,
  stateKey,
  statusOf,
  type BaseFile,
  type BaseIndex,
  type CloudState,
  type ListEntry,
  type Overlay,
  type PullRequestRef,
  type StagedChange,
  type StatusLetter,
} from "./model";
import { ancestors, isRepository, newTaskBranch, NOT_A_FILE, resolvePath } from "./paths";
import { BINARY_FILE, FILE_TOO_LARGE, readBaseText, ReadRefusal, statusText } from "./reading";
import { searchFiles, type SearchResult } from "./search";
import { deleteFile, editFile, missingString, writeFile, type Staged, type StagingView, type WriteResult } from "./staging";
import type { CloudRepository, CloudTransport, CloudUser } from "./transport";

export const ENTER_REPOSITORY = "Enter a repository as owner/name.";
export const SIGN_IN_FIRST = "Sign in to GitHub first.";
export const UNEXPECTED_REPOSITORY = "GitHub returned an unexpected answer for this repository.";
export const UNEXPECTED_HEAD = "GitHub returned an unexpected branch head.";
export const NO_COMMITS = "This repository has no commits yet.";
export const WORKSPACE_CLOSED = "This cloud workspace is closed.";
export const STORAGE_FULL = "Browser storage is full. Commit your staged changes first.";
export const NO_STAGED_CHANGE = "This file has no staged change.";
export const CHOOSE_KEEP_OR_DISCARD = "Choose to keep or to discard the staged change.";
export const FILE_NOT_FOUND = "File not found.";
export const UNKNOWN_TOOL = "Unknown tool or invalid arguments.";
export const TOO_MANY_PENDING = "Too many pending operations.";
export const APPROVAL_EXPIRED = "Approval expired";
export const UNKNOWN_OPERATION = "Unknown or consumed operation";
export const APPROVAL_REQUIRED = "User approval required.";

export { BINARY_FILE, FILE_TOO_LARGE };

/** The tools a cloud workspace runs; any other name is refused when it is prepared. */
export const CLOUD_TOOLS: ReadonlySet<string> = new Set([
  "read_file",
  "list_directory",
  "search_codebase",
  "inspect_project",
  "git_status",
  "git_diff",
  "write_file",
  "edit_file",
  "delete_file",
  "git_commit",
]);

/** The most operations that may wait for approval or execution at once. */
export const PENDING_LIMIT = 65;
/** A remaining-request count that has not moved for this long is no longer trusted. */
export const COUNT_STALE_MS = 600_000;
const INSPECTED = ["QUORVANE.md", "AGENTS.md", "package.json", "Cargo.toml", "pyproject.toml", "README.md"];
export const GITHUB_WEB = "https://github.com";
/** How long a commit waits after the service's rate limit when it names no time, and the most it waits. */
export const RATE_WAIT_S = 60;
export const RATE_WAIT_MAX_S = 65;
const encoder = new TextEncoder();

export interface CloudDeps {
  transport: CloudTransport;
  kv: KvStore;
  /** The current settings; read each time an operation is prepared. */
  settings: () => Settings;
  /** Told once when GitHub stops accepting the sign-in, until a later request succeeds. */
  onAuthLost: () => void;
  /** Told the new summary after every change. */
  onChange: (info: CloudInfo) => void;
  /** The web view's Web Locks, when it has them. */
  locks?: LockManager;
  /** The clock the remaining-request count is aged by; the page's clock by default. */
  now?: () => number;
  /** Fills bytes from a cryptographic generator; the web view's by default. */
  random?: (bytes: Uint8Array) => void;
  /** Waits this long unless the signal ends the wait first (a timer by default). */
  wait?: (ms: number, signal: AbortSignal) => Promise<void>;
}

export interface WorkspaceState {
  base: string;
  branch: string;
  published: boolean;
  pullRequest?: PullRequestRef;
}

/** A prepared operation as the workspace keeps it until it runs. */
interface PendingEntry {
  tool: string;
  args: Record<string, unknown>;
  approved: boolean;
  /** The commit plan made when a commit was prepared. */
  commit?: unknown;
}

export interface CommitReview {
  review: unknown;
  commit: unknown;
}

/** What an approved commit runs, fixed when it was reviewed. */
interface CommitPlan {
  message: string;
  paths: string[];
  snapshot: string;
}

/** A failure whose text already says how many parts were committed. */
class Progressed extends Error {
  constructor(readonly inner: unknown) {
    super("");
  }
}

/** The failure of a commit after `done` of `total` parts: the progress sentence is added once. */
function withProgress(error: unknown, done: number, total: number): unknown {
  if (error instanceof Progressed) return error.inner;
  if (done === 0) return error;
  const sentence = progressSentence(done, total);
  if (error instanceof CloudError) return new CloudError(error.code, error.message + sentence, error.status, error.detail);
  return new Error(errorText(error) + sentence);
}

function waitFor(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", stop);
      resolve();
    }, ms);
    const stop = () => {
      clearTimeout(timer);
      reject(new Error(STOPPED));
    };
    signal.addEventListener("abort", stop, { once: true });
  });
}

function unauthenticated(): CloudError {
  return new CloudError("unauthenticated", SIGN_IN_FIRST, 0);
}

function isQuotaError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "QuotaExceededError";
}

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function byPath<T extends { path: string }>(a: T, b: T): number {
  return byCodeUnits(a.path, b.path);
}

const emptyIndex = (): BaseIndex => ({ files: new Map(), dirs: new Set(), blocked: new Set() });

export class CloudWorkspace {
  readonly blobs = new BlobCache();
  /** The override table the bridge answers eight commands from while this workspace is open. */
  readonly handlers: OverrideTable;

  private overlay: Overlay = new Map();
  private index: BaseIndex = emptyIndex();
  private state: WorkspaceState = { base: "", branch: "", published: false };
  private readonly pending = new Map<string, PendingEntry>();
  private controller = new AbortController();
  private tail: Promise<unknown> = Promise.resolve();
  private live = false;
  private authLost = false;
  private closed = false;
  private closing: Promise<void> | undefined;
  private counted: { left: number; at: number } | undefined;

  private constructor(
    private readonly deps: CloudDeps,
    readonly user: CloudUser,
    readonly repo: CloudRepository,
    readonly key: string,
    private readonly release: Release | undefined,
  ) {
    this.handlers = this.makeHandlers();
  }

  /** Opens and starts the workspace of a repository; the registry is its only caller. */
  static async open(text: unknown, deps: CloudDeps): Promise<CloudWorkspace> {
    if (!isRepository(text)) throw new Error(ENTER_REPOSITORY);
    let user: CloudUser;
    try {
      user = await deps.transport.identity();
    } catch (error) {
      // Only a refused sign-in is one; a network failure stays what it is,
      // or the user would be sent to sign in again for nothing.
      if (error instanceof CloudError && error.code === "unauthenticated") throw unauthenticated();
      throw error;
    }
    if (!user || !Number.isInteger(user.id) || user.id <= 0) throw unauthenticated();

    const { repo } = await deps.transport.open(text);
    if (!repo || !isRepository(repo.fullName) || !Number.isInteger(repo.id) || typeof repo.defaultBranch !== "string" || repo.defaultBranch === "") {
      throw new CloudError("upstream", UNEXPECTED_REPOSITORY, 0);
    }
    const repository: CloudRepository = { id: repo.id, fullName: repo.fullName, private: repo.private === true, defaultBranch: repo.defaultBranch };

    const key = stateKey(user.id, repository.fullName);
    let saved = cleanSavedState(await deps.kv.get(key));
    if (saved && saved.repoId !== repository.id) {
      // Another repository bears this name now: its staged changes are not this one's.
      await deps.kv.delete(key);
      saved = undefined;
    }

    let release: Release | undefined;
    if (deps.locks) {
      release = await takeLock(deps.locks, lockName(user.id, repository.fullName));
      if (!release) throw new Error(HELD_ELSEWHERE);
    }

    const workspace = new CloudWorkspace(deps, { id: user.id, login: String(user.login) }, repository, key, release);
    try {
      await workspace.start(saved);
    } catch (error) {
      workspace.closed = true;
      workspace.controller.abort();
      await release?.();
      throw error;
    }
    return workspace;
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  // ---- start-up and the base ----

  async start(saved?: CloudState): Promise<void> {
    let due = false;
    if (!saved || (!saved.published && saved.overlay.length === 0)) {
      this.state = await this.fresh();
    } else {
      this.overlay = new Map(saved.overlay);
      if (!saved.published) {
        this.state = { base: saved.base, branch: saved.branch, published: false };
      } else {
        const head = await this.head(saved.branch);
        if (head !== undefined) {
          this.state = { base: head, branch: saved.branch, published: true };
          if (saved.pullRequest) this.state.pullRequest = saved.pullRequest;
        } else {
          // The task branch was deleted on GitHub: start a new one, keeping the staged work.
          this.state = await this.fresh();
        }
        due = head !== saved.base;
      }
    }
    this.index = await this.treeAt(this.state.base);
    if (due) await this.revalidate();
    await this.save();
    this.live = true;
  }

  /** A new unpublished task branch on the default branch's head. */
  async fresh(): Promise<WorkspaceState> {
    const head = await this.head(this.repo.defaultBranch);
    if (head === undefined) throw new Error(NO_COMMITS);
    return { base: head, branch: newTaskBranch(this.deps.random), published: false };
  }

  /** The branch's head commit; undefined when the branch does not exist. */
  async head(branch: string): Promise<string | undefined> {
    const head: unknown = await this.call(() => this.deps.transport.branchHead(this.repo.fullName, branch));
    if (head === undefined || head === null) return undefined;
    if (!isCommitId(head)) throw new CloudError("upstream", UNEXPECTED_HEAD, 0);
    return head;
  }

  async treeAt(commit: string): Promise<BaseIndex> {
    return indexTree(await this.call(() => this.deps.transport.tree(this.repo.fullName, commit)));
  }

  /** Examines every staged change again after the base moved. */
  async revalidate(): Promise<void> {
    this.overlay = await revalidateOverlay(this.overlay, this.index);
  }

  // ---- GitHub, storage and the store ----

  /** Every use of the transport goes through here, so a lost sign-in is noticed once. */
  async call<T>(operation: () => Promise<T>): Promise<T> {
    try {
      const result = await operation();
      this.authLost = false;
      return result;
    } catch (error) {
      if (error instanceof CloudError && error.code === "unauthenticated" && this.live && !this.closed && !this.authLost) {
        this.authLost = true;
        this.deps.onAuthLost();
      }
      throw error;
    }
  }

  record(): CloudState {
    const state: CloudState = {
      v: 1,
      repo: this.repo.fullName,
      repoId: this.repo.id,
      defaultBranch: this.repo.defaultBranch,
      base: this.state.base,
      branch: this.state.branch,
      published: this.state.published,
      overlay: [...this.overlay].map(([path, change]) => {
        const copy: StagedChange = { content: change.content, mode: change.mode };
        if (change.baseBlob !== undefined) copy.baseBlob = change.baseBlob;
        if (change.conflict) copy.conflict = true;
        return [path, copy];
      }),
    };
    if (this.state.pullRequest) state.pullRequest = { ...this.state.pullRequest };
    return state;
  }

  /** Stores the whole state; a closed workspace saves nothing. */
  async save(): Promise<void> {
    if (this.closed) return;
    await this.deps.kv.set(this.key, this.record());
  }

  /** Hands the store the new summary; a closed workspace publishes nothing. */
  changed(): void {
    if (!this.closed) this.deps.onChange(this.info());
  }

  /** Runs after every earlier exclusive operation; a failure never blocks the next one. */
  exclusive<T>(operation: () => Promise<T>): Promise<T> {
    const run = this.tail.then(operation);
    this.tail = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  // ---- what the workspace shows ----

  status(path: string, change: StagedChange): StatusLetter {
    return statusOf(this.index, path, change);
  }

  staged(): CloudStagedFile[] {
    return [...this.overlay]
      .map(([path, change]) => ({ path, status: this.status(path, change), conflict: change.conflict === true }))
      .sort(byPath);
  }

  info(): CloudInfo {
    const info: CloudInfo = {
      repo: this.repo.fullName,
      defaultBranch: this.repo.defaultBranch,
      branch: this.state.branch,
      base: this.state.base,
      published: this.state.published,
      staged: this.staged(),
    };
    if (this.state.pullRequest) info.pullRequest = { ...this.state.pullRequest };
    return info;
  }

  path(raw: unknown, commit = false, root = false): string {
    return resolvePath(raw, { commit, root });
  }

  directory(path: string): boolean {
    return isDirectory(this.index, this.overlay, path);
  }

  obstruction(path: string): string | undefined {
    return obstruction(this.index, this.overlay, path);
  }

  // ---- changing the overlay ----

  /** Makes the overlay the new one once it is saved; a failed save leaves everything as it was. */
  async stage(next: Overlay): Promise<void> {
    const old = this.overlay;
    this.overlay = next;
    try {
      await this.save();
    } catch (error) {
      this.overlay = old;
      throw isQuotaError(error) ? new Error(STORAGE_FULL) : error;
    }
    this.changed();
  }

  /** Starts over on a new task branch from the default branch; commits already on GitHub stay where they are. */
  reset(): Promise<CloudInfo> {
    return this.exclusive(async () => {
      const state = await this.fresh();
      const index = await this.treeAt(state.base);
      const old = { state: this.state, index: this.index, overlay: this.overlay };
      this.state = state;
      this.index = index;
      this.overlay = new Map();
      try {
        await this.save();
      } catch (error) {
        this.state = old.state;
        this.index = old.index;
        this.overlay = old.overlay;
        throw error;
      }
      this.pending.clear();
      this.changed();
      return this.info();
    });
  }

  resolveConflict(raw: unknown, choice: unknown): Promise<CloudInfo> {
    return this.exclusive(async () => {
      let path: string | undefined;
      try {
        path = this.path(raw, true);
      } catch {
        path = undefined;
      }
      const change = path === undefined ? undefined : this.overlay.get(path);
      if (path === undefined || !change) throw new Error(NO_STAGED_CHANGE);
      const next = new Map(this.overlay);
      if (choice === "discard") {
        next.delete(path);
      } else if (choice === "mine") {
        const kept: StagedChange = { content: change.content, mode: change.mode };
        const base = this.index.files.get(path);
        if (base) kept.baseBlob = base.sha;
        next.set(path, kept);
      } else {
        throw new Error(CHOOSE_KEEP_OR_DISCARD);
      }
      await this.stage(next);
      return this.info();
    });
  }

  /** Stop: running fetches, searches and commits end, and prepared operations are forgotten. */
  cancel(): void {
    this.controller.abort();
    this.controller = new AbortController();
    this.pending.clear();
  }

  /** Closes once; settles when the Web Lock is released, so the same repository can be opened again at once. */
  close(): Promise<void> {
    this.closing ??= (async () => {
      this.closed = true;
      this.controller.abort();
      this.pending.clear();
      const released = this.release?.() ?? Promise.resolve();
      try {
        this.deps.transport.close();
      } catch {
        // The transport is being dropped anyway.
      }
      await released;
    })();
    return this.closing;
  }

  // ---- the tools' operations ----

  private view(signal: AbortSignal): StagingView {
    return { index: this.index, overlay: this.overlay, content: (path) => this.content(path, signal) };
  }

  /** Takes a staging step: saves its overlay, then answers the tool's result. */
  private async apply<T>(step: Promise<Staged<T>>): Promise<T> {
    const staged = await step;
    await this.stage(staged.overlay);
    return staged.answer;
  }

  private baseText(file: BaseFile, signal: AbortSignal): Promise<string> {
    return readBaseText(file, () =>
      this.blobs.load(file.sha, () => this.call(() => this.deps.transport.blob(this.repo.fullName, file.sha, signal))),
    );
  }

  /** The text of a file as the overlay shows it. */
  async content(path: string, signal: AbortSignal = this.signal): Promise<string> {
    const change = this.overlay.get(path);
    if (change?.content != null) return change.content;
    const file = change ? undefined : this.index.files.get(path);
    if (!file) throw new Error(this.directory(path) ? NOT_A_FILE : FILE_NOT_FOUND);
    return this.baseText(file, signal);
  }

  async read(raw: unknown, signal: AbortSignal = this.signal): Promise<{ path: string; content: string; hash: string }> {
    const content = await this.content(this.path(raw), signal);
    return { path: raw as string, content, hash: await revisionHash(content) };
  }

  list(raw: unknown, fullPaths: boolean): ListEntry[] {
    return listFolder(this.index, this.overlay, raw, fullPaths);
  }

  /** GitHub's remaining request count; unknown when none was seen or it has not moved for ten minutes. */
  requestsLeft(): number | undefined {
    const left = this.deps.transport.remaining();
    if (left === undefined || left === null) return undefined;
    const now = (this.deps.now ?? Date.now)();
    if (!this.counted || this.counted.left !== left) this.counted = { left, at: now };
    return now - this.counted.at > COUNT_STALE_MS ? undefined : left;
  }

  search(query: unknown, signal: AbortSignal = this.signal): Promise<SearchResult> {
    if (typeof query !== "string") return Promise.reject(new Error(missingString("query")));
    const staged = [...this.overlay]
      .filter(([, change]) => change.content !== null)
      .map(([path, change]) => ({ path, content: change.content as string }))
      .sort(byPath);
    const base = [...this.index.files]
      .filter(([path]) => !this.overlay.has(path))
      .map(([path, file]) => ({ path, sha: file.sha, size: file.size }));
    return searchFiles(query, {
      staged,
      base,
      cache: this.blobs,
      fetch: (sha, fetchSignal) => this.call(() => this.deps.transport.blob(this.repo.fullName, sha, fetchSignal)),
      requestsLeft: () => this.requestsLeft(),
      signal,
    });
  }

  async inspect(signal: AbortSignal = this.signal): Promise<Record<string, unknown>> {
    const found: Record<string, unknown> = {};
    for (const name of INSPECTED) {
      const change = this.overlay.get(name);
      if (change ? change.content === null : !this.index.files.has(name)) continue;
      try {
        found[name] = await this.read(name, signal);
      } catch (error) {
        if (!(error instanceof ReadRefusal)) throw error;
      }
    }
    return found;
  }

  statusText(): string {
    return statusText(this.state.branch, this.state.base, this.staged());
  }

  gitState(): GitState {
    const status = this.statusText();
    return {
      repository: true,
      status,
      stdout: status,
      branch: this.state.branch,
      remote: `${GITHUB_WEB}/${this.repo.fullName}`,
      autoPush: false,
      canPush: false,
      files: [...this.overlay.keys()],
    };
  }

  /** The combined diff of these staged paths against the base, in the given order. */
  async diff(paths: readonly string[], signal: AbortSignal = this.signal): Promise<string> {
    const diffs: string[] = [];
    for (const path of paths) {
      const change = this.overlay.get(path);
      if (!change) continue;
      const file = this.index.files.get(path);
      let old: string | null = null;
      if (file) {
        try {
          old = await this.baseText(file, signal);
        } catch (error) {
          if (!(error instanceof ReadRefusal)) throw error;
          diffs.push(`diff --git a/${path} b/${path} (the committed file is binary or too large to show as a diff)\n`);
          continue;
        }
      }
      diffs.push(fileDiff(path, old, change.content, change.mode));
    }
    return combineDiffs(diffs);
  }

  write(raw: unknown, content: unknown, expectedHash: unknown, signal: AbortSignal = this.signal): Promise<WriteResult> {
    return this.apply(writeFile(this.view(signal), raw, content, expectedHash));
  }

  edit(args: Record<string, unknown>, signal: AbortSignal = this.signal): Promise<WriteResult> {
    return this.apply(editFile(this.view(signal), args));
  }

  remove(raw: unknown, expectedHash: unknown, signal: AbortSignal = this.signal): Promise<{ deleted: string }> {
    return this.apply(deleteFile(this.view(signal), raw, expectedHash));
  }

  // ---- publishing ----

  /** The plan's paths: normalised, without duplicates, sorted, each staged, decided and unobstructed. */
  commitPaths(paths: unknown): string[] {
    if (!Array.isArray(paths) || paths.length === 0) throw new Error(LIST_PATHS);
    const unique = [...new Set(paths.map((raw: unknown) => this.path(raw, true)))].sort(byCodeUnits);
    for (const path of unique) {
      const change = this.overlay.get(path);
      if (!change) throw new Error(notStaged(path));
      if (change.conflict) throw new Error(needsDecision(path));
      if (change.content !== null) {
        const problem = this.obstruction(path);
        if (problem) throw new Error(`${path}: ${problem}`);
      }
    }
    return unique;
  }

  private records(paths: readonly string[]): ChangeRecord[] {
    return paths.map((path) => {
      const change = this.overlay.get(path) as StagedChange;
      return change.content === null ? { path, delete: true } : { path, content: change.content, mode: change.mode };
    });
  }

  private partHead(message: string): PartHead {
    return { repo: this.repo.fullName, branch: this.state.branch, parent: this.state.base, message };
  }

  /** The parts these paths go out in, or the too-large refusal. */
  batches(message: string, paths: readonly string[]): ChangeRecord[][] {
    return packParts(this.partHead(message), this.records(paths));
  }

  async fingerprint(message: string, paths: readonly string[]): Promise<string> {
    const files: [string, string, string | null][] = [];
    for (const path of paths) {
      const change = this.overlay.get(path) as StagedChange;
      files.push([path, change.mode, change.content === null ? null : await revisionHash(change.content)]);
    }
    return fingerprint(this.state.base, this.state.branch, message, files);
  }

  /** Checks a commit before it is approved: the review the user sees and the plan that runs. */
  protected async review(args: Record<string, unknown>): Promise<CommitReview> {
    const problem = messageProblem(args.message, MESSAGE_LIMIT);
    if (problem) throw new Error(problem);
    const message = cleanMessage(args.message as string);
    const paths = this.commitPaths(args.paths);
    this.batches(message, paths);
    const files = paths.map((path) => ({ path, status: this.status(path, this.overlay.get(path) as StagedChange) }));
    const snapshot = await this.fingerprint(message, paths);
    const diff = await this.diff(paths);
    const plan: CommitPlan = { message, paths, snapshot };
    return { review: { repo: this.repo.fullName, branch: this.state.branch, message, files, diff }, commit: plan };
  }

  /** Publishes the approved plan part by part; runs inside `exclusive`, so nothing is staged between the parts. */
  protected async commit(given: unknown, signal: AbortSignal): Promise<unknown> {
    const plan = given as CommitPlan;
    let paths: string[];
    try {
      paths = this.commitPaths(plan.paths);
      if ((await this.fingerprint(plan.message, paths)) !== plan.snapshot) throw new Error(CHANGED_AFTER_REVIEW);
    } catch {
      throw new Error(CHANGED_AFTER_REVIEW);
    }
    const parts = this.batches(plan.message, paths);
    const total = parts.length;
    let done = 0;
    let last: { commit: string; url: string } | undefined;
    try {
      let waited = false;
      for (let index = 1; index <= total; index++) {
        if (signal.aborted) throw new Error(STOPPED);
        const request = commitPart(this.partHead(plan.message), parts[index - 1] as ChangeRecord[], index, total);
        let answer: unknown;
        for (;;) {
          try {
            answer = await this.call(() => this.deps.transport.commit(request, { index, total }));
            break;
          } catch (error) {
            if (!(error instanceof CloudError)) throw error;
            if (error.code === "branch_moved") throw await this.moved(error);
            if (error.code !== "rate_limited" || index === 1) throw error;
            if (waited) {
              // This text says how far the commit got itself.
              throw new Progressed(new CloudError("rate_limited", rateLimitedTwice(done, total), error.status, error.detail));
            }
            const after = error.detail?.retryAfter;
            const seconds = typeof after === "number" && after > 0 ? Math.min(after, RATE_WAIT_MAX_S) : RATE_WAIT_S;
            await this.pause(seconds * 1000, signal);
            waited = true;
          }
        }
        const reply = answer as { commit?: unknown; url?: unknown } | null;
        if (!reply || !isCommitId(reply.commit)) throw new CloudError("upstream", UNEXPECTED_COMMIT, 0);
        await this.published(request.changes, reply.commit);
        done = index;
        last = { commit: reply.commit, url: typeof reply.url === "string" ? reply.url : "" };
      }
    } catch (error) {
      throw withProgress(error, done, total);
    }
    try {
      this.index = await this.treeAt(this.state.base);
    } catch {
      // The index was brought up to date from the parts themselves.
    }
    const final = last as { commit: string; url: string };
    return { stdout: `Committed ${paths.length} file(s) to ${this.state.branch} on GitHub.`, commit: final.commit, branch: this.state.branch, url: final.url };
  }

  /** Waits out a rate limit; a Stop ends the wait and the commit. */
  private pause(ms: number, signal: AbortSignal): Promise<void> {
    if (signal.aborted) return Promise.reject(new Error(STOPPED));
    const wait = this.deps.wait ?? waitFor;
    return wait(ms, signal).then(() => {
      if (signal.aborted) throw new Error(STOPPED);
    }, () => {
      throw new Error(STOPPED);
    });
  }

  /** A part is on GitHub: its files leave the overlay, the index and the cache hold them, and its commit is the base. */
  async published(records: readonly ChangeRecord[], commit: string): Promise<void> {
    const overlay = new Map(this.overlay);
    for (const record of records) {
      overlay.delete(record.path);
      if ("delete" in record) {
        this.index.files.delete(record.path);
      } else {
        const bytes = encoder.encode(record.content);
        const sha = await blobId(bytes);
        const mode = record.mode === "100755" ? "100755" : "100644";
        this.index.files.set(record.path, { mode, sha, size: bytes.length });
        for (const folder of ancestors(record.path)) this.index.dirs.add(folder);
        this.blobs.put(sha, bytes);
      }
    }
    this.overlay = overlay;
    this.state = { ...this.state, base: commit, published: true };
    await this.save().catch(() => undefined);
    this.changed();
  }

  /**
   * The task branch moved on GitHub: the base follows it and every staged
   * change is examined again. A branch that only moved is still the one the
   * pull request was opened from, so the pull request stays; a branch that is
   * gone takes it along.
   */
  async moved(error: CloudError): Promise<CloudError> {
    const given = error.detail?.head;
    const head = isCommitId(given) ? given : await this.head(this.state.branch);
    const state: WorkspaceState =
      head === undefined ? await this.fresh() : { ...this.state, base: head, published: true };
    this.index = await this.treeAt(state.base);
    this.state = state;
    await this.revalidate();
    await this.save().catch(() => undefined);
    this.changed();
    const conflicts = this.staged().filter((file) => file.conflict).map((file) => file.path);
    return new CloudError("branch_moved", movedText(conflicts), error.status, { head: state.base });
  }

  /** Opens a draft pull request from the task branch into the default branch. */
  protected async pullRequest(args: Record<string, unknown>): Promise<{ number: number; html_url: string }> {
    const transport = this.deps.transport as Partial<CloudTransport>;
    if (typeof transport.pullRequest !== "function") throw new Error(OPEN_ON_GITHUB);
    if (!this.state.published) throw new Error(COMMIT_BEFORE_PR);
    const { title, body } = args;
    if (typeof title !== "string" || title === "" || title.length > PR_TITLE_LIMIT) throw new Error(prTitleProblem(PR_TITLE_LIMIT));
    const branch = this.state.branch;
    const answer = await this.call(() =>
      this.deps.transport.pullRequest({
        repo: this.repo.fullName,
        base: this.repo.defaultBranch,
        head: branch,
        title,
        body: typeof body === "string" ? body : "",
      }),
    );
    const number = (answer as { number?: unknown } | null)?.number;
    if (typeof number !== "number" || !Number.isSafeInteger(number)) throw new Error(UNEXPECTED_PR);
    const given = (answer as { url?: unknown }).url;
    const url = typeof given === "string" && given.startsWith(GITHUB_WEB + "/") ? given : `${GITHUB_WEB}/${this.repo.fullName}/pull/${number}`;
    await this.exclusive(async () => {
      if (this.state.branch !== branch) return;
      this.state = { ...this.state, pullRequest: { number, url } };
      await this.save().catch(() => undefined);
      this.changed();
    });
    return { number, html_url: url };
  }

  // ---- prepare, approve, execute ----

  async prepare(given: Record<string, unknown>): Promise<PreparedOperation> {
    const { tool, agentId } = given;
    let args: unknown;
    try {
      args = structuredClone(given.args);
    } catch {
      args = undefined;
    }
    if (typeof tool !== "string" || !CLOUD_TOOLS.has(tool) || typeof args !== "object" || args === null || Array.isArray(args)) {
      throw new Error(UNKNOWN_TOOL);
    }
    if (this.pending.size >= PENDING_LIMIT) throw new Error(TOO_MANY_PENDING);
    const needsApproval = requiresApproval(tool, this.deps.settings(), "cloud");
    const entry: PendingEntry = { tool, args: args as Record<string, unknown>, approved: !needsApproval };
    const prepared: PreparedOperation = {
      id: "",
      tool,
      args: structuredClone(args),
      agentId: typeof agentId === "string" ? agentId : "user",
      needsApproval,
    };
    if (tool === "git_commit") {
      const { review, commit } = await this.review(entry.args);
      entry.commit = commit;
      prepared.review = review;
    }
    if (this.closed) throw new Error(WORKSPACE_CLOSED);
    if (this.pending.size >= PENDING_LIMIT) throw new Error(TOO_MANY_PENDING);
    prepared.id = crypto.randomUUID();
    this.pending.set(prepared.id, entry);
    return prepared;
  }

  decide({ id, approved }: Record<string, unknown>): null {
    const key = String(id);
    if (approved !== true) {
      this.pending.delete(key);
      return null;
    }
    const entry = this.pending.get(key);
    if (!entry) throw new Error(APPROVAL_EXPIRED);
    entry.approved = true;
    return null;
  }

  async execute({ id }: Record<string, unknown>): Promise<unknown> {
    // The signal of this moment: a Stop while the operation runs must reach it
    // even after the workspace has a fresh controller for the next ones.
    const signal = this.signal;
    const key = String(id);
    const entry = this.pending.get(key);
    this.pending.delete(key);
    if (!entry) throw new Error(UNKNOWN_OPERATION);
    if (!entry.approved) throw new Error(APPROVAL_REQUIRED);
    const { args } = entry;
    switch (entry.tool) {
      case "read_file":
        return this.read(args.path, signal);
      case "list_directory":
        return this.list(args.path, false);
      case "search_codebase":
        return this.search(args.query, signal);
      case "inspect_project":
        return this.inspect(signal);
      case "git_status":
        return { repository: true, stdout: this.statusText() };
      case "git_diff":
        return { repository: true, stdout: await this.diff([...this.overlay.keys()], signal) };
      case "write_file":
        return this.exclusive(() => this.write(args.path, args.content, args.expectedHash, signal));
      case "edit_file":
        return this.exclusive(() => this.edit(args, signal));
      case "delete_file":
        return this.exclusive(() => this.remove(args.path, args.expectedHash, signal));
      case "git_commit":
        return this.exclusive(() => this.commit(entry.commit, signal));
      default:
        throw new Error(UNKNOWN_TOOL);
    }
  }

  private makeHandlers(): OverrideTable {
    const open =
      <N extends CommandName>(handler: (args: CommandArgsOf<N>) => CommandAnswer<N> | Promise<CommandAnswer<N>>): OverrideHandler<N> =>
      async (args) => {
        if (this.closed) throw new Error(WORKSPACE_CLOSED);
        return handler(args);
      };
    return {
      file_read: open((args) => this.read(args.path, this.signal)),
      // With full paths every entry has its path.
      directory_list: open((args) => this.list(args.path, true) as DirEntry[]),
      tool_prepare: open((args) => this.prepare(args)),
      tool_decide: open((args) => this.decide(args)),
      tool_execute: open((args) => this.execute(args)),
      git_repository_state: open(() => this.gitState()),
      // Nothing runs in a cloud workspace, so there is never a checkpoint, open or closed.
      checkpoints_list: () => Promise.resolve([]),
      cloud_create_pr: open((args) => this.pullRequest(args)),
    };
  }
}
