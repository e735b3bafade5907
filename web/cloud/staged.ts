// The staged work of a cloud workspace: the base commit and its tree, the
// task branch, the overlay of staged changes on top, and their saved state.
// The whole state is saved after every change, so staged work survives a
// restart; a change whose save fails is not made.

import { CloudError } from "../core/errors";
import type { CloudInfo, CloudStagedFile } from "../core/types";
import type { CloudRoom } from "./lifecycle";
import {
  indexTree,
  isCommitId,
  isDirectory,
  obstruction,
  revalidateOverlay,
  statusOf,
  type BaseIndex,
  type CloudState,
  type Overlay,
  type PullRequestRef,
  type StagedChange,
  type StatusLetter,
} from "./model";
import { newTaskBranch, resolvePath } from "./paths";

export const UNEXPECTED_HEAD = "GitHub returned an unexpected branch head.";
export const NO_COMMITS = "This repository has no commits yet.";
export const STORAGE_FULL = "Browser storage is full. Commit your staged changes first.";
export const NO_STAGED_CHANGE = "This file has no staged change.";
export const CHOOSE_KEEP_OR_DISCARD = "Choose to keep or to discard the staged change.";

export interface WorkspaceState {
  base: string;
  branch: string;
  published: boolean;
  pullRequest?: PullRequestRef;
}

function isQuotaError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "QuotaExceededError";
}

export function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function byPath<T extends { path: string }>(a: T, b: T): number {
  return byCodeUnits(a.path, b.path);
}

const emptyIndex = (): BaseIndex => ({ files: new Map(), dirs: new Set(), blocked: new Set() });

export class StagedWork {
  overlay: Overlay = new Map();
  index: BaseIndex = emptyIndex();
  state: WorkspaceState = { base: "", branch: "", published: false };

  constructor(private readonly room: CloudRoom) {}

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
    if (due) {
      this.index = await this.treeAt(this.state.base);
      await this.revalidate();
      await this.save();
    } else {
      // Nothing saved depends on the tree, so the state is saved while it is
      // read. A state saved for an opening that then fails is the one a next
      // opening starts from anyway.
      [this.index] = await Promise.all([this.treeAt(this.state.base), this.save()]);
    }
  }

  /** A new unpublished task branch on the default branch's head. */
  async fresh(): Promise<WorkspaceState> {
    const head = await this.head(this.room.repo.defaultBranch);
    if (head === undefined) throw new Error(NO_COMMITS);
    return { base: head, branch: newTaskBranch(this.room.deps.random), published: false };
  }

  /** The branch's head commit; undefined when the branch does not exist. */
  async head(branch: string): Promise<string | undefined> {
    const { deps, repo, life } = this.room;
    const head: unknown = await life.call(() => deps.transport.branchHead(repo.fullName, branch));
    if (head === undefined || head === null) return undefined;
    if (!isCommitId(head)) throw new CloudError("upstream", UNEXPECTED_HEAD, 0);
    return head;
  }

  async treeAt(commit: string): Promise<BaseIndex> {
    const { deps, repo, life } = this.room;
    return indexTree(await life.call(() => deps.transport.tree(repo.fullName, commit)));
  }

  /** Examines every staged change again after the base moved. */
  async revalidate(): Promise<void> {
    this.overlay = await revalidateOverlay(this.overlay, this.index);
  }

  // ---- storage and the store ----

  record(): CloudState {
    const { repo } = this.room;
    const state: CloudState = {
      v: 1,
      repo: repo.fullName,
      repoId: repo.id,
      defaultBranch: repo.defaultBranch,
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
    if (this.room.life.isClosed) return;
    await this.room.deps.kv.set(this.room.key, this.record());
  }

  /** Hands the store the new summary; a closed workspace publishes nothing. */
  changed(): void {
    if (!this.room.life.isClosed) this.room.deps.onChange(this.info());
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
    const { repo } = this.room;
    const info: CloudInfo = {
      repo: repo.fullName,
      defaultBranch: repo.defaultBranch,
      branch: this.state.branch,
      base: this.state.base,
      published: this.state.published,
      staged: this.staged(),
    };
    if (this.state.pullRequest) info.pullRequest = { ...this.state.pullRequest };
    return info;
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

  /** A new task branch from the default branch, saved; a failed save keeps the old one. */
  async restart(): Promise<void> {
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
  }

  /** Keeps the user's version of a staged change against the base it now meets, or drops it. */
  async resolveConflict(raw: unknown, choice: unknown): Promise<void> {
    let path: string | undefined;
    try {
      path = resolvePath(raw, { commit: true, root: false });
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
  }
}
