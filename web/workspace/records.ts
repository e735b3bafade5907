// What the native workspace commands and file tools answer to this page.

export interface DirEntry {
  directory: boolean;
  name: string;
  path: string;
}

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

export interface CheckpointSummary {
  id: string;
  label: string;
  time: number;
  truncated: boolean;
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
