// The contract of the cloud workspace's pieces on the workspace page. The
// cloud area sits above this one, so the application hands them in.

import type { ComponentType } from "react";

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
