// The pure parts of a cloud workspace: the index of the base tree, the staged
// overlay on top of it, what a listing shows, what stands in a change's way,
// the saved-state record and how staged changes are examined again after the
// base moved. The workspace object holds these and adds GitHub and storage.

import { textBlobId } from "./hashes";
import { ancestors, checkPath, checkPathIn, isTaskBranch, normalizeCloudPath, resolvePath } from "./paths";
import type { TreeListing } from "./transport";

export const TOO_LARGE_REPOSITORY = "This repository is too large for a cloud workspace. Use the desktop app with a local clone.";
export const BLOCKED_PATH = "This path is a symlink or submodule and cannot be changed in a cloud workspace.";
export const IN_THE_WAY = "A file or folder with this name is in the way.";
export const FOLDER_NOT_FOUND = "Folder not found.";
export const LIST_LIMIT = 500;

export type FileMode = "100644" | "100755";

export interface BaseFile {
  mode: FileMode;
  sha: string;
  size: number;
}

export interface BaseIndex {
  files: Map<string, BaseFile>;
  dirs: Set<string>;
  blocked: Set<string>;
}

export interface StagedChange {
  /** The whole new text; null for a deletion. */
  content: string | null;
  mode: FileMode;
  /** The base file's blob id when the change was first staged; absent for a file that did not exist then. */
  baseBlob?: string;
  conflict?: true;
}

/** Staged changes in the order they were first made. */
export type Overlay = Map<string, StagedChange>;

export function isCommitId(value: unknown): value is string {
  if (typeof value !== "string" || value.length !== 40) return false;
  // Once for every file of a tree: a loop over the digits, not a pattern.
  for (let i = 0; i < 40; i++) {
    const c = value.charCodeAt(i);
    if (!((c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x66))) return false;
  }
  return true;
}

/**
 * The index of a tree listing; symbolic links and submodules are remembered
 * only to refuse changes at or below them. A file's entry of the listing is
 * itself the index's record when it already has that form, so the index
 * holds the listing's objects rather than a second copy of the tree.
 */
export function indexTree(listing: TreeListing): BaseIndex {
  if (listing.truncated) throw new Error(TOO_LARGE_REPOSITORY);
  const index: BaseIndex = { files: new Map(), dirs: new Set(), blocked: new Set() };
  // GitHub lists a folder's files one after another. Once one file of a
  // folder passed the path check and put its folders in, the next file of
  // that folder has only its own name to check and no folder to add.
  let folder = "";
  for (const entry of listing.entries) {
    const path = entry.path;
    if (typeof path !== "string") continue;
    if (entry.mode === "120000" || entry.type === "commit") {
      index.blocked.add(path);
      continue;
    }
    const slash = path.lastIndexOf("/");
    const known = slash > 0 && slash === folder.length && path.startsWith(folder);
    if ((known ? checkPathIn(path, slash) : checkPath(path, false)) !== undefined) continue;
    if (entry.type === "tree") {
      index.dirs.add(path);
    } else if (entry.type === "blob" && isCommitId(entry.sha)) {
      const size = typeof entry.size === "number" ? entry.size : 0;
      const mode = entry.mode === "100755" ? "100755" : "100644";
      index.files.set(path, entry.mode === mode && entry.size === size ? (entry as BaseFile) : { mode, sha: entry.sha, size });
      if (known || slash === -1) continue;
      for (const above of ancestors(path)) index.dirs.add(above);
      folder = path.slice(0, slash);
    }
  }
  return index;
}

export function isDirectory(index: BaseIndex, overlay: Overlay, path: string): boolean {
  if (index.dirs.has(path)) return true;
  const prefix = path + "/";
  for (const [staged, change] of overlay) if (change.content !== null && staged.startsWith(prefix)) return true;
  return false;
}

function isFile(index: BaseIndex, overlay: Overlay, path: string): boolean {
  const change = overlay.get(path);
  return change ? change.content !== null : index.files.has(path);
}

/** Why a file cannot be staged at this path, or undefined. */
export function obstruction(index: BaseIndex, overlay: Overlay, path: string): string | undefined {
  const above = ancestors(path);
  if (index.blocked.has(path) || above.some((folder) => index.blocked.has(folder))) return BLOCKED_PATH;
  if (above.some((folder) => isFile(index, overlay, folder)) || isDirectory(index, overlay, path)) return IN_THE_WAY;
  return undefined;
}

export type StatusLetter = "A" | "M" | "D";

export function statusOf(index: BaseIndex, path: string, change: StagedChange): StatusLetter {
  if (change.content === null) return "D";
  return index.files.has(path) ? "M" : "A";
}

export interface ListEntry {
  name: string;
  path?: string;
  directory: boolean;
}

function byCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The children of a folder as the overlay shows it: staged deletions gone, staged files added. */
export function listFolder(index: BaseIndex, overlay: Overlay, raw: unknown, fullPaths: boolean): ListEntry[] {
  const path = resolvePath(raw, { root: true });
  const prefix = path === "" ? "" : path + "/";
  if (path !== "" && !isDirectory(index, overlay, path)) throw new Error(FOLDER_NOT_FOUND);
  const children = new Map<string, boolean>();
  // The index holds a folder's paths in a row, so most paths fall in the
  // child folder the one before fell in: those change nothing and are passed
  // by one comparison.
  let inKnownFolder = "";
  const known = (source: string) => inKnownFolder !== "" && source.startsWith(inKnownFolder);
  const see = (source: string, folder: boolean) => {
    if (!source.startsWith(prefix)) return;
    const rest = source.slice(prefix.length);
    if (rest === "") return;
    const slash = rest.indexOf("/");
    const name = slash === -1 ? rest : rest.slice(0, slash);
    const directory = (children.get(name) ?? false) || folder || slash !== -1;
    children.set(name, directory);
    if (directory) inKnownFolder = prefix + name + "/";
  };
  // The known folder's test comes first: it passes most paths without a
  // lookup in the overlay.
  for (const file of index.files.keys()) if (!known(file) && !overlay.has(file)) see(file, false);
  for (const folder of index.dirs) if (!known(folder)) see(folder, true);
  for (const [staged, change] of overlay) if (change.content !== null && !known(staged)) see(staged, false);
  return [...children]
    .sort(([a, aFolder], [b, bFolder]) => (aFolder === bFolder ? byCodeUnits(a, b) : aFolder ? -1 : 1))
    .slice(0, LIST_LIMIT)
    .map(([name, directory]) => (fullPaths ? { name, path: prefix + name, directory } : { name, directory }));
}

/** Staged changes after the base moved: those GitHub already has are dropped, those whose file changed there are conflicts. */
export async function revalidateOverlay(overlay: Overlay, index: BaseIndex): Promise<Overlay> {
  const next: Overlay = new Map();
  for (const [path, change] of overlay) {
    const file = index.files.get(path);
    if (change.content === null && !file) continue;
    if (change.content !== null && file && file.mode === change.mode && file.sha === (await textBlobId(change.content))) continue;
    const kept: StagedChange = { content: change.content, mode: change.mode };
    if (change.baseBlob !== undefined) kept.baseBlob = change.baseBlob;
    if (change.baseBlob !== file?.sha || obstruction(index, overlay, path) !== undefined) kept.conflict = true;
    next.set(path, kept);
  }
  return next;
}

export interface PullRequestRef {
  number: number;
  url: string;
}

/** The record saved after every change, under "u{user id}:cloud:{repo in lower case}". */
export interface CloudState {
  v: 1;
  repo: string;
  repoId: number;
  defaultBranch: string;
  base: string;
  branch: string;
  published: boolean;
  pullRequest?: PullRequestRef;
  overlay: [string, StagedChange][];
}

export function stateKey(userId: number, repo: string): string {
  return `u${userId}:cloud:${repo.toLowerCase()}`;
}

function cleanChange(value: unknown): StagedChange | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const change = value as Record<string, unknown>;
  if (change.content !== null && typeof change.content !== "string") return undefined;
  if (change.mode !== "100644" && change.mode !== "100755") return undefined;
  const clean: StagedChange = { content: change.content, mode: change.mode };
  if (isCommitId(change.baseBlob)) clean.baseBlob = change.baseBlob;
  if (change.conflict === true) clean.conflict = true;
  return clean;
}

/** The saved state when it can be used; a bad pair of its overlay is dropped on its own, never reported. */
export function cleanSavedState(value: unknown): CloudState | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const saved = value as Record<string, unknown>;
  if (
    saved.v !== 1 ||
    typeof saved.repo !== "string" ||
    typeof saved.defaultBranch !== "string" ||
    typeof saved.repoId !== "number" ||
    !isCommitId(saved.base) ||
    !isTaskBranch(saved.branch) ||
    typeof saved.published !== "boolean" ||
    !Array.isArray(saved.overlay)
  ) {
    return undefined;
  }
  const overlay: [string, StagedChange][] = [];
  for (const pair of saved.overlay as unknown[]) {
    if (!Array.isArray(pair)) continue;
    const [path, change] = pair as unknown[];
    if (typeof path !== "string" || path === "" || normalizeCloudPath(path) !== path || checkPath(path, true) !== undefined) continue;
    const clean = cleanChange(change);
    if (clean) overlay.push([path, clean]);
  }
  const state: CloudState = {
    v: 1,
    repo: saved.repo,
    repoId: saved.repoId,
    defaultBranch: saved.defaultBranch,
    base: saved.base,
    branch: saved.branch,
    published: saved.published,
    overlay,
  };
  const pr = saved.pullRequest as Record<string, unknown> | undefined;
  if (typeof pr === "object" && pr !== null && Number.isSafeInteger(pr.number) && typeof pr.url === "string") {
    state.pullRequest = { number: pr.number as number, url: pr.url };
  }
  return state;
}
