// What a cloud workspace shows of its files: a file's text as the overlay
// has it, a folder's listing, the search over staged and base files, the
// project's instruction files, the status and the diff of staged changes.
// Base files come from GitHub once and then from the blob cache.

import { GITHUB_WEB } from "../core/github";
import type { GitState } from "../core/types";
import type { BlobCache } from "./blob-cache";
import { combineDiffs, fileDiff } from "./diff";
import { revisionHash } from "./hashes";
import type { CloudRoom } from "./lifecycle";
import { listFolder, type BaseFile, type ListEntry } from "./model";
import { NOT_A_FILE, resolvePath } from "./paths";
import { MissingFile, readBaseText, ReadRefusal, statusText } from "./reading";
import { searchFiles, type SearchResult } from "./search";
import { byPath, type StagedWork } from "./staged";
import { missingString } from "./staging";

export const FILE_NOT_FOUND = "File not found.";
/** A remaining-request count that has not moved for this long is no longer trusted. */
export const COUNT_STALE_MS = 600_000;
const INSPECTED = ["QUORVANE.md", "AGENTS.md", "package.json", "Cargo.toml", "pyproject.toml", "README.md"];

export class CloudReader {
  private counted: { left: number; at: number } | undefined;

  constructor(
    private readonly room: CloudRoom,
    private readonly work: StagedWork,
    private readonly blobs: BlobCache,
  ) {}

  baseText(file: BaseFile, signal: AbortSignal): Promise<string> {
    const { deps, repo, life } = this.room;
    return readBaseText(file, () => this.blobs.load(file.sha, () => life.call(() => deps.transport.blob(repo.fullName, file.sha, signal))));
  }

  /** The text of a file as the overlay shows it. */
  async content(path: string, signal: AbortSignal = this.room.life.signal): Promise<string> {
    const change = this.work.overlay.get(path);
    if (change?.content != null) return change.content;
    const file = change ? undefined : this.work.index.files.get(path);
    if (!file) throw new MissingFile(this.work.directory(path) ? NOT_A_FILE : FILE_NOT_FOUND);
    return this.baseText(file, signal);
  }

  async read(raw: unknown, signal: AbortSignal = this.room.life.signal): Promise<{ path: string; content: string; hash: string }> {
    const content = await this.content(resolvePath(raw, { commit: false, root: false }), signal);
    return { path: raw as string, content, hash: await revisionHash(content) };
  }

  list(raw: unknown, fullPaths: boolean): ListEntry[] {
    return listFolder(this.work.index, this.work.overlay, raw, fullPaths);
  }

  /** GitHub's remaining request count; unknown when none was seen or it has not moved for ten minutes. */
  requestsLeft(): number | undefined {
    const { deps } = this.room;
    const left = deps.transport.remaining();
    if (left === undefined || left === null) return undefined;
    const now = (deps.now ?? Date.now)();
    if (!this.counted || this.counted.left !== left) this.counted = { left, at: now };
    return now - this.counted.at > COUNT_STALE_MS ? undefined : left;
  }

  search(query: unknown, signal: AbortSignal = this.room.life.signal): Promise<SearchResult> {
    if (typeof query !== "string") return Promise.reject(new Error(missingString("query")));
    const { overlay, index } = this.work;
    const { deps, repo, life } = this.room;
    const staged = [...overlay]
      .filter(([, change]) => change.content !== null)
      .map(([path, change]) => ({ path, content: change.content as string }))
      .sort(byPath);
    const base = [...index.files].filter(([path]) => !overlay.has(path)).map(([path, file]) => ({ path, sha: file.sha, size: file.size }));
    return searchFiles(query, {
      staged,
      base,
      cache: this.blobs,
      fetch: (sha, fetchSignal) => life.call(() => deps.transport.blob(repo.fullName, sha, fetchSignal)),
      requestsLeft: () => this.requestsLeft(),
      signal,
    });
  }

  async inspect(signal: AbortSignal = this.room.life.signal): Promise<Record<string, unknown>> {
    const found: Record<string, unknown> = {};
    for (const name of INSPECTED) {
      const change = this.work.overlay.get(name);
      if (change ? change.content === null : !this.work.index.files.has(name)) continue;
      try {
        found[name] = await this.read(name, signal);
      } catch (error) {
        if (!(error instanceof ReadRefusal)) throw error;
      }
    }
    return found;
  }

  statusText(): string {
    return statusText(this.work.state.branch, this.work.state.base, this.work.staged());
  }

  gitState(): GitState {
    const status = this.statusText();
    return {
      repository: true,
      status,
      stdout: status,
      branch: this.work.state.branch,
      remote: `${GITHUB_WEB}/${this.room.repo.fullName}`,
      autoPush: false,
      canPush: false,
      files: [...this.work.overlay.keys()],
    };
  }

  /** The combined diff of these staged paths against the base, in the given order. */
  async diff(paths: readonly string[], signal: AbortSignal = this.room.life.signal): Promise<string> {
    const diffs: string[] = [];
    for (const path of paths) {
      const change = this.work.overlay.get(path);
      if (!change) continue;
      const file = this.work.index.files.get(path);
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
}
