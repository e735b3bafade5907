// The staging tools' changes to the overlay. Each answers the overlay it
// would make and the tool's answer; the workspace saves that overlay before
// it takes it, so a refused or failed change leaves everything as it was.

import { revisionHash, textBlobId } from "./hashes";
import { BLOCKED_PATH, obstruction, type BaseIndex, type FileMode, type Overlay, type StagedChange } from "./model";
import { ancestors, resolvePath } from "./paths";

export const STAGE_MAX_JSON_BYTES = 230_000;
export const STAGED_MAX_FILES = 100;
export const STAGED_MAX_BYTES = 1_000_000;

export const TOO_LARGE_TO_EDIT = "File is too large to edit in a cloud workspace (about 200 KB). Use the desktop app.";
export const STALE_HASH = "File changed or revision hash missing. Read the file again before editing.";
export const NO_LONGER_EXISTS = "File no longer exists.";
export const NOT_ONCE = "The original text must occur exactly once.";
export const REVISION_CONFLICT = "Revision conflict.";
export const COMMIT_FIRST = "Commit your staged changes first.";

export const missingString = (name: string) => `Missing string: ${name}`;

export interface StagingView {
  index: BaseIndex;
  overlay: Overlay;
  /** The file's current text as the overlay shows it; fails as reading it would. */
  content(path: string): Promise<string>;
}

export interface Staged<T> {
  overlay: Overlay;
  answer: T;
}

export interface WriteResult {
  path: string;
  hash: string;
  bytes: number;
}

const encoder = new TextEncoder();

/** Fails when the overlay is over the staging limits (100 files, 1,000,000 bytes of change records). */
export function checkWithin(overlay: Overlay): void {
  if (overlay.size > STAGED_MAX_FILES) throw new Error(COMMIT_FIRST);
  let bytes = 0;
  for (const [path, change] of overlay) {
    const record = change.content === null ? { path, delete: true } : { path, content: change.content, mode: change.mode };
    bytes += encoder.encode(JSON.stringify(record)).length;
    if (bytes > STAGED_MAX_BYTES) throw new Error(COMMIT_FIRST);
  }
}

function exists(view: StagingView, path: string): boolean {
  const change = view.overlay.get(path);
  return change ? change.content !== null : view.index.files.has(path);
}

function changeFrom(view: StagingView, path: string, content: string | null, mode: FileMode): StagedChange {
  const staged = view.overlay.get(path);
  const base = view.index.files.get(path);
  const change: StagedChange = { content, mode };
  const baseBlob = staged?.baseBlob ?? base?.sha;
  if (baseBlob !== undefined) change.baseBlob = baseBlob;
  if (staged?.conflict) change.conflict = true;
  return change;
}

function withChange(overlay: Overlay, path: string, change: StagedChange | undefined): Overlay {
  const next = new Map(overlay);
  if (change) next.set(path, change);
  else next.delete(path);
  return next;
}

function stageablePath(view: StagingView, raw: unknown): string {
  const path = resolvePath(raw, { commit: true });
  const problem = obstruction(view.index, view.overlay, path);
  if (problem) throw new Error(problem);
  return path;
}

export async function writeFile(view: StagingView, raw: unknown, text: unknown, expectedHash: unknown): Promise<Staged<WriteResult>> {
  const path = stageablePath(view, raw);
  if (typeof text !== "string") throw new Error(missingString("content"));
  const content = text.replace(/\p{Cs}/gu, "\ufffd");
  if (encoder.encode(JSON.stringify(content)).length > STAGE_MAX_JSON_BYTES) throw new Error(TOO_LARGE_TO_EDIT);
  if (exists(view, path)) {
    if (expectedHash !== (await revisionHash(await view.content(path)))) throw new Error(STALE_HASH);
  } else if (typeof expectedHash === "string") {
    throw new Error(NO_LONGER_EXISTS);
  }
  const base = view.index.files.get(path);
  const mode = view.overlay.get(path)?.mode ?? base?.mode ?? "100644";
  let overlay: Overlay;
  if (base && base.mode === mode && base.sha === (await textBlobId(content))) {
    // Back to the committed text: nothing is staged for it any more.
    overlay = withChange(view.overlay, path, undefined);
  } else {
    overlay = withChange(view.overlay, path, changeFrom(view, path, content, mode));
    checkWithin(overlay);
  }
  return { overlay, answer: { path: raw as string, hash: await revisionHash(content), bytes: encoder.encode(content).length } };
}

export async function editFile(view: StagingView, args: Record<string, unknown>): Promise<Staged<WriteResult>> {
  const path = stageablePath(view, args.path);
  const current = await view.content(path);
  if (typeof args.oldText !== "string") throw new Error(missingString("oldText"));
  if (typeof args.newText !== "string") throw new Error(missingString("newText"));
  const at = current.indexOf(args.oldText);
  if (args.oldText === "" || at === -1 || current.indexOf(args.oldText, at + 1) !== -1) throw new Error(NOT_ONCE);
  const edited = current.slice(0, at) + args.newText + current.slice(at + args.oldText.length);
  return writeFile(view, args.path, edited, args.expectedHash);
}

export async function deleteFile(view: StagingView, raw: unknown, expectedHash: unknown): Promise<Staged<{ deleted: string }>> {
  const path = resolvePath(raw, { commit: true });
  if (view.index.blocked.has(path) || ancestors(path).some((folder) => view.index.blocked.has(folder))) throw new Error(BLOCKED_PATH);
  const current = await view.content(path);
  if (expectedHash !== (await revisionHash(current))) throw new Error(REVISION_CONFLICT);
  const base = view.index.files.get(path);
  let overlay: Overlay;
  if (!base) {
    overlay = withChange(view.overlay, path, undefined);
  } else {
    overlay = withChange(view.overlay, path, changeFrom(view, path, null, base.mode));
    checkWithin(overlay);
  }
  return { overlay, answer: { deleted: raw as string } };
}
