// How a cloud workspace reaches GitHub. The desktop implementation goes
// through the native commands; tests use `FakeGitHub`.

export interface CloudUser {
  id: number;
  login: string;
}

export interface CloudRepository {
  id: number;
  fullName: string;
  private: boolean;
  defaultBranch: string;
}

/** One element of a repository tree as GitHub lists it. */
export interface TreeEntry {
  path: string;
  mode: string;
  /** "blob", "tree", "commit" (a submodule) */
  type: string;
  sha: string;
  size?: number;
}

export interface TreeListing {
  entries: TreeEntry[];
  truncated: boolean;
}

export interface PullRequestAsk {
  repo: string;
  title: string;
  body: string;
  head: string;
  base: string;
}

export interface CloudTransport {
  identity(): Promise<CloudUser>;
  open(repo: string): Promise<{ repo: CloudRepository }>;
  /** The branch's head commit; undefined when the branch does not exist. */
  branchHead(repo: string, branch: string): Promise<string | undefined>;
  tree(repo: string, commit: string): Promise<TreeListing>;
  blob(repo: string, sha: string, signal?: AbortSignal): Promise<Uint8Array>;
  commit(part: unknown, position: { index: number; total: number }): Promise<unknown>;
  pullRequest(ask: PullRequestAsk): Promise<{ number: number; url: string }>;
  /** GitHub's last remaining request count; undefined when unknown. */
  remaining(): number | undefined;
  close(): void;
}

export const CANCELLED = "The operation was cancelled.";

export function abortError(): Error {
  return new DOMException(CANCELLED, "AbortError") as unknown as Error;
}
