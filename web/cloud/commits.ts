// The pure half of publishing a cloud workspace: the commit message rule,
// the packing of change records into the parts the service takes one at a
// time, the fingerprint that tells whether anything moved between the review
// and the approval, and the sentences a commit ends with.

export const MESSAGE_LIMIT = 480;
const DEFAULT_MESSAGE_LIMIT = 500;
export const PART_BYTES = 240_000;
export const PART_CHANGES = 100;
export const MAX_PARTS = 9;
export const PR_TITLE_LIMIT = 250;
export const PR_BODY_LIMIT = 4_000;

export const ENTER_MESSAGE = "Enter a commit message.";
export const NO_TRAILERS = "Commit messages cannot contain trailer lines such as Co-authored-by.";
export const TOO_LARGE_COMMIT = "This commit is too large to publish at once. Commit fewer files.";
export const LIST_PATHS = "List the staged files to commit in paths.";
export const CHANGED_AFTER_REVIEW = "Staged files changed after review. Review the commit again.";
export const STOPPED = "Stopped before the commit was complete.";
export const UNEXPECTED_COMMIT =
  "The commit was answered in an unexpected way. Check the branch on GitHub before committing again.";
export const OPEN_ON_GITHUB = "Open the pull request on GitHub.";
export const COMMIT_BEFORE_PR = "Commit your changes before opening a pull request.";
export const UNEXPECTED_PR = "GitHub returned an unexpected answer for the pull request.";
export const NO_CHANGES_AFFECTED = "The branch changed on GitHub. None of your staged files is affected: review and commit again.";

export const messageTooLong = (limit: number) => `Commit messages are limited to ${limit} characters.`;
export const notStaged = (path: string) => `${path} is not staged. Use git_status to list staged files.`;
export const needsDecision = (path: string) =>
  `The branch changed on GitHub. ${path} needs a decision (keep or discard your version) before it can be committed.`;
export const prTitleProblem = (limit: number) => `Enter a pull request title of at most ${limit} characters.`;
export const partSuffix = (part: number, parts: number) => ` (part ${part} of ${parts})`;
export const progressSentence = (done: number, parts: number) =>
  ` ${done} of ${parts} parts were committed; the other files are still staged.`;
export const rateLimitedTwice = (done: number, parts: number) =>
  `GitHub publishing is limited to 10 commits a minute.${progressSentence(done, parts)} Wait a minute, then commit again.`;

/** The text after a moved branch: which staged files now need the user's decision. */
export function movedText(conflicts: readonly string[]): string {
  if (conflicts.length === 0) return NO_CHANGES_AFFECTED;
  const more = conflicts.length > 10 ? ` and ${conflicts.length - 10} more` : "";
  return `The branch changed on GitHub. ${conflicts.length} staged file(s) need a decision before you commit again: ${conflicts
    .slice(0, 10)
    .join(", ")}${more}.`;
}

// Code units trimmed off both ends before anything else: every control
// character and space up to U+0020, DEL and the Unicode spaces.
function edgeCode(code: number): boolean {
  return (
    code <= 0x20 ||
    code === 0x7f ||
    code === 0xa0 ||
    code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 ||
    code === 0x2029 ||
    code === 0x202f ||
    code === 0x205f ||
    code === 0x3000 ||
    code === 0xfeff
  );
}

function trimEdges(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && edgeCode(text.charCodeAt(start))) start++;
  while (end > start && edgeCode(text.charCodeAt(end - 1))) end--;
  return text.slice(start, end);
}

const controlCode = (code: number) => (code < 0x20 && code !== 0x0a) || code === 0x7f;

/** The message as it is committed: no control characters but line feeds, no lone surrogate halves, no edge spaces. */
export function cleanMessage(message: string): string {
  return trimEdges(message)
    .replace(/[\u0000-\u0009\u000b-\u001f\u007f]/g, "")
    .replace(/\p{Cs}/gu, "\ufffd")
    .trim();
}

const TRAILER = /^\s*[A-Za-z-]+-by *:/i;

/** Why the message cannot be committed, or undefined. */
export function messageProblem(message: unknown, limit: unknown = MESSAGE_LIMIT): string | undefined {
  const max = typeof limit === "number" && Number.isInteger(limit) && limit > 0 ? limit : DEFAULT_MESSAGE_LIMIT;
  if (typeof message !== "string") return ENTER_MESSAGE;
  const trimmed = trimEdges(message);
  // A huge text is refused before it is cleaned, without walking all of it.
  let counted = 0;
  for (let i = 0; i < trimmed.length; i++) {
    if (!controlCode(trimmed.charCodeAt(i)) && ++counted > 2 * max) return messageTooLong(max);
  }
  const cleaned = cleanMessage(message);
  if (cleaned === "") return ENTER_MESSAGE;
  if (cleaned.length > max && [...cleaned].length > max) return messageTooLong(max);
  if (cleaned.split("\n").some((line) => TRAILER.test(line))) return NO_TRAILERS;
  return undefined;
}

/** One file change as the service takes it. */
export type ChangeRecord = { path: string; delete: true } | { path: string; content: string; mode: string };

export interface PartHead {
  repo: string;
  branch: string;
  parent: string;
  message: string;
}

const encoder = new TextEncoder();
const jsonBytes = (value: unknown) => encoder.encode(JSON.stringify(value)).length;

/**
 * Packs the records, in their order, into the first part they fit in: each
 * part stays under the service's size with the longest part suffix and holds
 * at most 100 records; more than nine parts is too large to publish.
 */
export function packParts(head: PartHead, records: readonly ChangeRecord[]): ChangeRecord[][] {
  const overhead = jsonBytes({ ...head, message: head.message + partSuffix(MAX_PARTS, MAX_PARTS), changes: [] });
  const budget = PART_BYTES - overhead;
  const parts: { records: ChangeRecord[]; used: number }[] = [];
  for (const record of records) {
    const size = jsonBytes(record) + 1;
    if (size > budget) throw new Error(TOO_LARGE_COMMIT);
    let part = parts.find((open) => open.used + size <= budget && open.records.length < PART_CHANGES);
    if (!part) {
      part = { records: [], used: 0 };
      parts.push(part);
    }
    part.records.push(record);
    part.used += size;
  }
  if (parts.length > MAX_PARTS) throw new Error(TOO_LARGE_COMMIT);
  return parts.map((part) => part.records);
}

/** The request of part `index` (1-based) of `total`: every part after the first says which one it is. */
export function commitPart(head: PartHead, records: ChangeRecord[], index: number, total: number): PartHead & { changes: ChangeRecord[] } {
  return {
    repo: head.repo,
    branch: head.branch,
    parent: head.parent,
    message: index === 1 ? head.message : head.message + partSuffix(index, total),
    changes: records,
  };
}

/** What the review promised: the base, the branch, the message and each file's mode and revision. */
export function fingerprint(base: string, branch: string, message: string, files: readonly [string, string, string | null][]): string {
  return JSON.stringify([base, branch, message, files]);
}
