// What the native workspace commands and file tools answer to this page.

import type { CheckpointSummary, DirEntry } from "../core/types";

export type { CheckpointSummary, DirEntry };

export interface WriteResult {
  bytes: number;
  hash: string;
  path: string;
}

export interface SearchHit {
  line: number;
  path: string;
  text: string;
}

export interface RestoreResult {
  backup: { id: string; label: string; truncated: boolean };
  note: string;
  restored: number;
  truncated: boolean;
}

export interface GitOutput {
  stdout?: string;
  [key: string]: unknown;
}
