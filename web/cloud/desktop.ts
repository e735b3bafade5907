// The desktop transport: each operation of a cloud workspace is one native
// command, and its answer or failure is turned into the workspace's terms.
// The GitHub service's refusals of a commit part are read here into
// `CloudError`s with the code the workspace acts on.

import { CommandBridge, type CommandAnswer, type CommandArgsParameter, type CommandName } from "../core/bridge";
import { CloudError, errorText } from "../core/errors";
import { AUTH_LOST } from "../core/state";
import { abortError, type CloudRepository, type CloudTransport, type CloudUser, type PullRequestAsk, type TreeListing } from "./transport";

export const SIGN_IN_FIRST = "Sign in to GitHub first.";
export const UNREADABLE_CONTENT = "GitHub returned unreadable file content.";
export const RATE_LIMITED = "Too many requests. Wait a minute, then try again.";
export const UNAVAILABLE = "Cloud workspaces are temporarily unavailable.";

export const noWriteAccess = (repo: string) => `You need write access to ${repo} to open it in a cloud workspace.`;
export const notInstalled = (repo: string) => `The Quorvane GitHub App is not installed on ${repo}. Install it, then try again.`;
export const requestFailed = (status: number) => `The cloud request failed (HTTP ${status}).`;

/** The codes the GitHub service answers a refused commit part with. */
export const SERVICE_CODES: ReadonlySet<string> = new Set([
  "unauthenticated",
  "csrf",
  "forbidden_origin",
  "rate_limited",
  "disabled",
  "unavailable",
  "invalid",
  "too_large",
  "no_access",
  "not_installed",
  "bad_branch",
  "invalid_path",
  "protected_path",
  "bad_parent",
  "no_changes",
  "branch_moved",
  "rejected",
  "upstream",
]);

const HEX40 = /^[0-9a-f]{40}$/;
const INSTALL_URL = /^https:\/\/github\.com\/apps\/[A-Za-z0-9-]+\/installations\/new$/;

function codeOfStatus(status: number): string {
  if (status === 401) return "unauthenticated";
  if (status === 413) return "too_large";
  if (status === 429) return "rate_limited";
  if (status === 503) return "unavailable";
  return "upstream";
}

/** The service's refusal of a commit part as the error the workspace acts on. */
export function serviceError(status: number, body: unknown, repo?: string): CloudError {
  const reply = typeof body === "object" && body !== null && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
  const given = reply.code;
  const code = typeof given === "string" && SERVICE_CODES.has(given) && status !== 401 ? given : codeOfStatus(status);
  const detail: NonNullable<CloudError["detail"]> = {};
  if (typeof reply.head === "string" && HEX40.test(reply.head)) detail.head = reply.head;
  if (typeof reply.path === "string") detail.path = reply.path.slice(0, 1_000);
  if (typeof reply.installUrl === "string" && INSTALL_URL.test(reply.installUrl)) detail.installUrl = reply.installUrl;
  if (typeof reply.retryAfter === "number" && Number.isFinite(reply.retryAfter)) detail.retryAfter = reply.retryAfter;
  let text: string;
  if (code === "unauthenticated") text = AUTH_LOST;
  else if (code === "rate_limited") text = RATE_LIMITED;
  else if (code === "disabled" || code === "unavailable") text = UNAVAILABLE;
  else if (code === "not_installed" && repo) text = notInstalled(repo);
  else if (typeof reply.error === "string" && reply.error !== "") text = reply.error.slice(0, 500);
  else text = requestFailed(status);
  return new CloudError(code, text, status, detail);
}

/** The text a native command failed with. */
function failureOf(error: unknown): string {
  return typeof error === "string" ? error : errorText(error);
}

/** A failed native command: its text, except that a lost sign-in becomes the error that opens the sign-in screen. */
function nativeFailure(error: unknown): Error {
  const text = failureOf(error);
  if (text === SIGN_IN_FIRST) return new CloudError("unauthenticated", AUTH_LOST, 401);
  return error instanceof Error ? error : new Error(text);
}

/**
 * Whether the profile read failed because GitHub no longer takes the sign-in
 * (no token, one that cannot be renewed, or GitHub's 401), as opposed to a
 * network or service failure, which must not send the user to sign in again.
 */
export function signInRefused(text: string): boolean {
  return text === SIGN_IN_FIRST || text === "Connect GitHub first." || text.includes("Reconnect") || /\bHTTP 401\b/.test(text);
}

async function command<N extends CommandName>(name: N, ...args: CommandArgsParameter<N>): Promise<CommandAnswer<N>> {
  try {
    return await CommandBridge(name, ...args);
  } catch (error) {
    throw nativeFailure(error);
  }
}

function decodeBase64(content: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(content.replace(/\s/g, ""));
  } catch {
    throw new Error(UNREADABLE_CONTENT);
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class DesktopTransport implements CloudTransport {
  private left: number | undefined;

  async identity(): Promise<CloudUser> {
    let profile: { id?: unknown; login?: unknown };
    try {
      profile = await CommandBridge("github_profile");
    } catch (error) {
      const text = failureOf(error);
      if (signInRefused(text)) throw new CloudError("unauthenticated", SIGN_IN_FIRST, 401);
      throw error instanceof Error ? error : new Error(text);
    }
    return { id: profile?.id as number, login: String(profile?.login ?? "") };
  }

  private async read<T extends object>(repo: string, kind: string, id?: string): Promise<T & { remaining?: unknown }> {
    // The answer's form follows the kind asked for.
    const answer = (await command("cloud_read", id === undefined ? { repo, kind } : { repo, kind, id })) as T & { remaining?: unknown };
    this.left = typeof answer?.remaining === "number" ? answer.remaining : undefined;
    return answer;
  }

  async open(repo: string): Promise<{ repo: CloudRepository }> {
    const answer = await this.read<{ id?: unknown; fullName?: unknown; private?: unknown; defaultBranch?: unknown; push?: unknown }>(
      repo,
      "repo",
    );
    if (answer?.push !== true) throw new CloudError("no_access", noWriteAccess(repo), 403);
    return {
      repo: {
        id: answer.id as number,
        fullName: answer.fullName as string,
        private: answer.private === true,
        defaultBranch: answer.defaultBranch as string,
      },
    };
  }

  async branchHead(repo: string, branch: string): Promise<string | undefined> {
    const answer = await this.read<{ sha?: unknown }>(repo, "ref", branch);
    return answer?.sha === null || answer?.sha === undefined ? undefined : (answer.sha as string);
  }

  async tree(repo: string, commit: string): Promise<TreeListing> {
    const answer = await this.read<{ entries?: unknown; truncated?: unknown }>(repo, "tree", commit);
    return { entries: Array.isArray(answer?.entries) ? answer.entries : [], truncated: answer?.truncated === true };
  }

  async blob(repo: string, sha: string, signal?: AbortSignal): Promise<Uint8Array> {
    if (signal?.aborted) throw abortError();
    const answer = await this.read<{ content?: unknown }>(repo, "blob", sha);
    if (signal?.aborted) throw abortError();
    const content = answer?.content;
    if (content !== undefined && typeof content !== "string") throw new Error(UNREADABLE_CONTENT);
    return decodeBase64(content ?? "");
  }

  async commit(part: unknown, position: { index: number; total: number }): Promise<unknown> {
    const reply = await command("cloud_commit", {
      request: part,
      part: position.index,
      parts: position.total,
    });
    const status = typeof reply?.status === "number" ? reply.status : 0;
    if (status === 200) return reply.body;
    const repo = (part as { repo?: unknown } | null)?.repo;
    throw serviceError(status, reply?.body, typeof repo === "string" ? repo : undefined);
  }

  async pullRequest(ask: PullRequestAsk): Promise<{ number: number; url: string }> {
    const answer = await command("github_create_pr", {
      repo: ask.repo,
      title: ask.title,
      body: ask.body,
      head: ask.head,
      base: ask.base,
    });
    return { number: answer?.number as number, url: answer?.html_url as string };
  }

  remaining(): number | undefined {
    return this.left;
  }

  close(): void {
    // Nothing is held between commands.
  }
}
