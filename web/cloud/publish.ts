// Publishing a cloud workspace's staged work: the review a commit is approved
// on, the commit itself (sent part by part on the task branch, waiting out
// one rate limit, following a branch that moved meanwhile), and the draft
// pull request from the task branch. How the parts are packed is the pure
// half in `commits.ts`; this is the flow around it.

import { CloudError, errorText } from "../core/errors";
import { GITHUB_WEB } from "../core/github";
import type { BlobCache } from "./blob-cache";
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
import type { CloudRoom } from "./lifecycle";
import { isCommitId, type StagedChange } from "./model";
import { ancestors, resolvePath } from "./paths";
import type { CloudReader } from "./reader";
import { byCodeUnits, type StagedWork, type WorkspaceState } from "./staged";
import type { CloudTransport } from "./transport";

/** How long a commit waits after the service's rate limit when it names no time, and the most it waits. */
export const RATE_WAIT_S = 60;
export const RATE_WAIT_MAX_S = 65;
const encoder = new TextEncoder();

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

export class Publisher {
  constructor(
    private readonly room: CloudRoom,
    private readonly work: StagedWork,
    private readonly reader: CloudReader,
    private readonly blobs: BlobCache,
  ) {}

  /** The plan's paths: normalised, without duplicates, sorted, each staged, decided and unobstructed. */
  commitPaths(paths: unknown): string[] {
    if (!Array.isArray(paths) || paths.length === 0) throw new Error(LIST_PATHS);
    const unique = [...new Set(paths.map((raw: unknown) => resolvePath(raw, { commit: true, root: false })))].sort(byCodeUnits);
    for (const path of unique) {
      const change = this.work.overlay.get(path);
      if (!change) throw new Error(notStaged(path));
      if (change.conflict) throw new Error(needsDecision(path));
      if (change.content !== null) {
        const problem = this.work.obstruction(path);
        if (problem) throw new Error(`${path}: ${problem}`);
      }
    }
    return unique;
  }

  private records(paths: readonly string[]): ChangeRecord[] {
    return paths.map((path) => {
      const change = this.work.overlay.get(path) as StagedChange;
      return change.content === null ? { path, delete: true } : { path, content: change.content, mode: change.mode };
    });
  }

  private partHead(message: string): PartHead {
    return { repo: this.room.repo.fullName, branch: this.work.state.branch, parent: this.work.state.base, message };
  }

  /** The parts these paths go out in, or the too-large refusal. */
  batches(message: string, paths: readonly string[]): ChangeRecord[][] {
    return packParts(this.partHead(message), this.records(paths));
  }

  async fingerprint(message: string, paths: readonly string[]): Promise<string> {
    const files: [string, string, string | null][] = [];
    for (const path of paths) {
      const change = this.work.overlay.get(path) as StagedChange;
      files.push([path, change.mode, change.content === null ? null : await revisionHash(change.content)]);
    }
    return fingerprint(this.work.state.base, this.work.state.branch, message, files);
  }

  /** Checks a commit before it is approved: the review the user sees and the plan that runs. */
  async review(args: Record<string, unknown>): Promise<CommitReview> {
    const problem = messageProblem(args.message, MESSAGE_LIMIT);
    if (problem) throw new Error(problem);
    const message = cleanMessage(args.message as string);
    const paths = this.commitPaths(args.paths);
    this.batches(message, paths);
    const files = paths.map((path) => ({ path, status: this.work.status(path, this.work.overlay.get(path) as StagedChange) }));
    const snapshot = await this.fingerprint(message, paths);
    const diff = await this.reader.diff(paths);
    const plan: CommitPlan = { message, paths, snapshot };
    return { review: { repo: this.room.repo.fullName, branch: this.work.state.branch, message, files, diff }, commit: plan };
  }

  /** Publishes the approved plan part by part; runs inside `exclusive`, so nothing is staged between the parts. */
  async commit(given: unknown, signal: AbortSignal): Promise<unknown> {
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
            answer = await this.room.life.call(() => this.room.deps.transport.commit(request, { index, total }));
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
      this.work.index = await this.work.treeAt(this.work.state.base);
    } catch {
      // The index was brought up to date from the parts themselves.
    }
    const final = last as { commit: string; url: string };
    const branch = this.work.state.branch;
    return { stdout: `Committed ${paths.length} file(s) to ${branch} on GitHub.`, commit: final.commit, branch, url: final.url };
  }

  /** Waits out a rate limit; a Stop ends the wait and the commit. */
  private pause(ms: number, signal: AbortSignal): Promise<void> {
    if (signal.aborted) return Promise.reject(new Error(STOPPED));
    const wait = this.room.deps.wait ?? waitFor;
    return wait(ms, signal).then(
      () => {
        if (signal.aborted) throw new Error(STOPPED);
      },
      () => {
        throw new Error(STOPPED);
      },
    );
  }

  /** A part is on GitHub: its files leave the overlay, the index and the cache hold them, and its commit is the base. */
  private async published(records: readonly ChangeRecord[], commit: string): Promise<void> {
    const work = this.work;
    const overlay = new Map(work.overlay);
    for (const record of records) {
      overlay.delete(record.path);
      if ("delete" in record) {
        work.index.files.delete(record.path);
      } else {
        const bytes = encoder.encode(record.content);
        const sha = await blobId(bytes);
        const mode = record.mode === "100755" ? "100755" : "100644";
        work.index.files.set(record.path, { mode, sha, size: bytes.length });
        for (const folder of ancestors(record.path)) work.index.dirs.add(folder);
        this.blobs.put(sha, bytes);
      }
    }
    work.overlay = overlay;
    work.state = { ...work.state, base: commit, published: true };
    await work.save().catch(() => undefined);
    work.changed();
  }

  /**
   * The task branch moved on GitHub: the base follows it and every staged
   * change is examined again. A branch that only moved is still the one the
   * pull request was opened from, so the pull request stays; a branch that is
   * gone takes it along.
   */
  private async moved(error: CloudError): Promise<CloudError> {
    const work = this.work;
    const given = error.detail?.head;
    const head = isCommitId(given) ? given : await work.head(work.state.branch);
    const state: WorkspaceState = head === undefined ? await work.fresh() : { ...work.state, base: head, published: true };
    work.index = await work.treeAt(state.base);
    work.state = state;
    await work.revalidate();
    await work.save().catch(() => undefined);
    work.changed();
    const conflicts = work.staged().filter((file) => file.conflict).map((file) => file.path);
    return new CloudError("branch_moved", movedText(conflicts), error.status, { head: state.base });
  }

  /** Opens a draft pull request from the task branch into the default branch. */
  async pullRequest(args: Record<string, unknown>): Promise<{ number: number; html_url: string }> {
    const { deps, repo, life } = this.room;
    const transport = deps.transport as Partial<CloudTransport>;
    if (typeof transport.pullRequest !== "function") throw new Error(OPEN_ON_GITHUB);
    if (!this.work.state.published) throw new Error(COMMIT_BEFORE_PR);
    const { title, body } = args;
    if (typeof title !== "string" || title === "" || title.length > PR_TITLE_LIMIT) throw new Error(prTitleProblem(PR_TITLE_LIMIT));
    const branch = this.work.state.branch;
    const answer = await life.call(() =>
      deps.transport.pullRequest({
        repo: repo.fullName,
        base: repo.defaultBranch,
        head: branch,
        title,
        body: typeof body === "string" ? body : "",
      }),
    );
    const number = (answer as { number?: unknown } | null)?.number;
    if (typeof number !== "number" || !Number.isSafeInteger(number)) throw new Error(UNEXPECTED_PR);
    const given = (answer as { url?: unknown }).url;
    const url = typeof given === "string" && given.startsWith(GITHUB_WEB + "/") ? given : `${GITHUB_WEB}/${repo.fullName}/pull/${number}`;
    await life.exclusive(async () => {
      if (this.work.state.branch !== branch) return;
      this.work.state = { ...this.work.state, pullRequest: { number, url } };
      await this.work.save().catch(() => undefined);
      this.work.changed();
    });
    return { number, html_url: url };
  }
}
