// The workspace page's rules that need no screen: which grammar a file
// gets, which preview addresses may open, how edits, saves and closed tabs
// change the open files and their unsaved texts.

import { dictionaryOf } from "../core/state";
import type { FileText } from "../core/types";

const LANGUAGES: Readonly<Record<string, string>> = {
  ts: "typescript",
  tsx: "typescript",
  js: "javascript",
  jsx: "javascript",
  json: "json",
  rs: "rust",
  py: "python",
  md: "markdown",
  html: "html",
  css: "css",
  yaml: "yaml",
  yml: "yaml",
  sh: "shell",
  go: "go",
  sql: "sql",
  toml: "ini",
};

/** The editor language of a path, by the text after its last "."; a name without one falls back. */
export function languageFor(path: string): string {
  const extension = path.slice(path.lastIndexOf(".") + 1);
  return Object.prototype.hasOwnProperty.call(LANGUAGES, extension) ? (LANGUAGES[extension] as string) : "plaintext";
}

/** The last component of a path, split at "/" or a backslash. */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

export const DEFAULT_PREVIEW = "http://localhost:3000";
export const PREVIEW_REFUSED = "Project previews must use localhost.";

/** The address the preview opens, or a failure for one that is not on this machine. */
export function previewAddress(text: string): string {
  const address = new URL(text.trim());
  if (address.hostname !== "localhost" && address.hostname !== "127.0.0.1") throw new Error(PREVIEW_REFUSED);
  return address.href;
}

/** The unsaved texts after the editor of `path` changed to `text`. */
export function editedDirty(
  dirty: Readonly<Record<string, string>>,
  file: FileText,
  text: string,
): Record<string, string> | undefined {
  const had = Object.prototype.hasOwnProperty.call(dirty, file.path);
  if (text === file.content) {
    if (!had) return undefined;
    const next = dictionaryOf(dirty);
    delete next[file.path];
    return next;
  }
  if (had && dirty[file.path] === text) return undefined;
  return dictionaryOf({ ...dirty, [file.path]: text });
}

export interface SavedState {
  files: FileText[];
  dirty: Record<string, string>;
}

/**
 * The open files after `text` was saved to `path` with the answered hash.
 * Text typed while the save ran stays unsaved: the entry leaves only when it
 * still equals what was written.
 */
export function afterSave(
  files: readonly FileText[],
  dirty: Readonly<Record<string, string>>,
  path: string,
  text: string,
  hash: string,
): SavedState {
  const next = dictionaryOf(dirty);
  if (next[path] === text) delete next[path];
  return {
    files: files.map((file) => (file.path === path ? { ...file, content: text, hash } : file)),
    dirty: next,
  };
}

export interface ClosedState {
  files: FileText[];
  dirty: Record<string, string>;
  activeFile: string | undefined;
}

/** The open files after the tab of `path` closed; the last remaining file becomes active if it was. */
export function afterClose(
  files: readonly FileText[],
  dirty: Readonly<Record<string, string>>,
  activeFile: string | undefined,
  path: string,
): ClosedState {
  const remaining = files.filter((file) => file.path !== path);
  const next = dictionaryOf(dirty);
  delete next[path];
  const active = activeFile === path ? remaining[remaining.length - 1]?.path : activeFile;
  return { files: remaining, dirty: next, activeFile: active };
}

export type DiffLineKind = "add" | "remove" | "context";

/** One row per line of a diff; the header lines count as added or removed too. */
export function diffLines(text: string): { kind: DiffLineKind; text: string }[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines.map((line) => ({
    kind: line.startsWith("+") ? "add" : line.startsWith("-") ? "remove" : "context",
    text: line === "" ? " " : line,
  }));
}
