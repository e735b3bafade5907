// The path, repository and branch rules of a cloud workspace. They mirror the
// native rules that guard a local folder and a push, so that a change staged
// here would be accepted by those rules once it is on disk.

import { OUTSIDE_WORKSPACE, PROTECTED_PATH, protectedName, protectedPath } from "../agent/paths";

export { OUTSIDE_WORKSPACE, PROTECTED_PATH };
export const NOT_A_FILE = "Path must name a file.";

const MAX_PATH_LENGTH = 1_000;

// Control characters, a backslash, a half of a surrogate pair on its own, or
// a drive letter or root at the start.
const INVALID = /[\u0000-\u001f\u007f\\]|\p{Cs}/u;
const DRIVE = /^[A-Za-z]:/;

export type PathProblem = "invalid_path" | "protected_path";

export function isValidPath(raw: unknown): raw is string {
  return (
    typeof raw === "string" && raw.length <= MAX_PATH_LENGTH && !INVALID.test(raw) && !raw.startsWith("/") && !DRIVE.test(raw)
  );
}

/** The path without empty and "." segments; undefined when it is invalid or climbs with "..". The root is "". */
export function normalizeCloudPath(raw: unknown): string | undefined {
  if (!isValidPath(raw)) return undefined;
  const segments = raw.split("/");
  if (segments.includes("..")) return undefined;
  const joined = segments.filter((segment) => segment !== "" && segment !== ".").join("/");
  return DRIVE.test(joined) ? undefined : joined;
}

/** Whether a component of the path names protected data, whatever else is wrong with it (the agent's guard's rule). */
export function isProtectedPath(path: string): boolean {
  return protectedPath(path);
}

function automation(lower: string): boolean {
  return (
    lower === ".github" ||
    lower === ".github/workflows" ||
    lower === ".github/actions" ||
    lower.startsWith(".github/workflows/") ||
    lower.startsWith(".github/actions/")
  );
}

/** What is wrong with a path; with `commit`, GitHub's workflow and action folders are refused too. */
export function checkPath(path: string, commit: boolean): PathProblem | undefined {
  if (!isValidPath(path)) return "invalid_path";
  const segments = path.split("/");
  if (segments.some((segment) => segment === "" || segment === "." || segment === "..")) return "invalid_path";
  // No segment is "." or "..", so this is the whole protected-path rule.
  if (segments.some(protectedName)) return "protected_path";
  if (commit && automation(path.toLowerCase())) return "protected_path";
  return undefined;
}

/**
 * `checkPath` without the commit flag of a path whose folder, its text
 * before the "/" at `slash`, is known to pass it: only the last name and the
 * length are left to check.
 */
export function checkPathIn(path: string, slash: number): PathProblem | undefined {
  if (path.length > MAX_PATH_LENGTH) return "invalid_path";
  const name = path.slice(slash + 1);
  if (name === "" || name === "." || name === ".." || INVALID.test(name)) return "invalid_path";
  return protectedName(name) ? "protected_path" : undefined;
}

/**
 * The normalised path a tool or the user names, or the error text to show.
 * The root ("") is answered only where `root` allows it.
 */
export function resolvePath(raw: unknown, options: { commit?: boolean; root?: boolean } = {}): string {
  const path = normalizeCloudPath(raw);
  if (path === undefined) throw new Error(OUTSIDE_WORKSPACE);
  if (path === "") {
    if (options.root) return path;
    throw new Error(NOT_A_FILE);
  }
  const problem = checkPath(path, options.commit ?? false);
  if (problem === "protected_path") throw new Error(PROTECTED_PATH);
  if (problem === "invalid_path") throw new Error(OUTSIDE_WORKSPACE);
  return path;
}

/** Every folder above the path: a and a/b for a/b/c. */
export function ancestors(path: string): string[] {
  const found: string[] = [];
  for (let at = path.indexOf("/"); at !== -1; at = path.indexOf("/", at + 1)) found.push(path.slice(0, at));
  return found;
}

const REPOSITORY = /^[A-Za-z0-9][A-Za-z0-9._-]*\/[A-Za-z0-9._-]+$/;

/** owner/name as GitHub allows it. */
export function isRepository(text: unknown): text is string {
  if (typeof text !== "string" || text.length > 140 || !REPOSITORY.test(text)) return false;
  const name = text.slice(text.indexOf("/") + 1);
  return name !== "." && name !== "..";
}

const TASK_BRANCH = /^quorvane\/[A-Za-z0-9/_-]*$/;

/** A branch the workspace may publish to: only under quorvane/. */
export function isTaskBranch(text: unknown): text is string {
  return typeof text === "string" && text.length < 120 && TASK_BRANCH.test(text) && !text.includes("..") && !text.endsWith("/");
}

/** A fresh task branch: quorvane/task- and twelve hexadecimal digits from the cryptographic generator. */
export function newTaskBranch(random: (bytes: Uint8Array) => void = (bytes) => crypto.getRandomValues(bytes)): string {
  const bytes = new Uint8Array(6);
  random(bytes);
  return "quorvane/task-" + Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}
