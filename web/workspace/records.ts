// What the native workspace commands and file tools answer to this page.

import type { ComponentType } from "react";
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

/** What the page hands the cloud workspace's own pieces: whether its review is open, and the page's refresh count. */
export interface CloudPanelProps {
  reviewOpen: boolean;
  onReviewOpen(open: boolean): void;
  refresh: number;
  onRefresh(): void;
}

/**
 * The cloud workspace's pieces of this page, handed in by the application
 * (the cloud area sits above this one): the notice across the top, and what
 * the explorer shows in place of the source-control buttons.
 */
export interface CloudPanel {
  Notice: ComponentType<CloudPanelProps>;
  Explorer: ComponentType<CloudPanelProps>;
}
