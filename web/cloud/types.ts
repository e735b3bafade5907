// What the rest of the front end knows of a cloud workspace.

import type { OverrideTable } from "../shell/core/bridge";
import type { Settings } from "../shell/core/settings";

export interface CloudInfo {
  /** owner/name */
  repo: string;
  /** the task branch the staged changes go to */
  branch: string;
  staged: unknown[];
  [key: string]: unknown;
}

export type CloudErrorCode = "unauthenticated" | string;

/** A failure of the cloud workspace, with a code the store can act on. */
export class CloudError extends Error {
  readonly code: CloudErrorCode;
  readonly status?: number;
  readonly detail?: { head?: string; path?: string; installUrl?: string; retryAfter?: number };

  constructor(code: CloudErrorCode, message: string, status?: number, detail?: CloudError["detail"]) {
    // The name stays "Error", so the shown text is the message itself.
    super(message);
    this.code = code;
    this.status = status;
    this.detail = detail;
  }
}

/** What the store hands to every cloud workspace it opens. */
export interface CloudHost {
  settings(): Settings;
  onAuthLost(): void;
}

export interface CloudOpened {
  /** "cloud://" followed by owner/name */
  workspace: string;
  info: CloudInfo;
  handlers: OverrideTable;
}

export interface CloudRegistry {
  open(repo: string, host: CloudHost): Promise<CloudOpened>;
  close(): Promise<void>;
  wipe(): Promise<void>;
  subscribe(listener: (info: CloudInfo | undefined) => void): () => void;
}
