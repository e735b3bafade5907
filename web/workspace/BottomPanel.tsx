// The panel under the editor: the terminal, the changes since the last
// commit and the checkpoints. Its content is only rendered while it is open.

import { Suspense, type CSSProperties, type ReactNode } from "react";
import { PanelBottomClose, PanelBottomOpen, Plus, RotateCcw, Save } from "lucide-react";
import { Features } from "../core/bridge";
import { newId } from "../core/ids";
import { shortcutLabel } from "../core/platform";
import { isCloudWorkspace } from "../core/state";
import { formatTime } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { diffLines } from "./editing";
import type { CheckpointSummary } from "./records";
import type { DiffState } from "./diff";

export type BottomTab = "terminal" | "changes" | "checkpoints";

export const NO_TRACKED_CHANGES = "No tracked changes. New untracked files appear in Source control.";
export const NO_CHECKPOINTS = "No checkpoints yet. Save one before a risky change.";
export const PARTIAL_TITLE = "The workspace was larger than a checkpoint can hold, so only part of it was captured.";

// Rows go in blocks the engine lays out only while they are near the view
// (the style sheet's content-visibility), each as tall as its rows until
// then: a diff of thousands of lines costs the lines on screen.
const DIFF_BLOCK_ROWS = 64;

export function DiffView({ text, empty = NO_TRACKED_CHANGES }: { text: string; empty?: string }) {
  const lines = diffLines(text);
  if (lines.length === 0) return <div className="checkpoint-empty">{empty}</div>;
  const blocks: (typeof lines)[] = [];
  for (let at = 0; at < lines.length; at += DIFF_BLOCK_ROWS) blocks.push(lines.slice(at, at + DIFF_BLOCK_ROWS));
  return (
    <pre className="diff-view">
      {blocks.map((block, b) => (
        <div key={b} className="diff-block" style={{ "--rows": block.length } as CSSProperties}>
          {block.map((line, index) => (
            <div key={index} className={line.kind === "add" ? "diff-add" : line.kind === "remove" ? "diff-remove" : undefined}>
              {line.text}
            </div>
          ))}
        </div>
      ))}
    </pre>
  );
}

function ChangesContent({ diff }: { diff: DiffState }) {
  if (diff === undefined) return <div className="checkpoint-empty">Reading changes…</div>;
  if ("error" in diff) return <div className="checkpoint-empty diff-error">{diff.error}</div>;
  return <DiffView text={diff.text} />;
}

interface CheckpointsProps {
  checkpoints: CheckpointSummary[];
  onSave(): void;
  onRestore(checkpoint: CheckpointSummary): void;
}

function CheckpointsContent({ checkpoints, onSave, onRestore }: CheckpointsProps) {
  const blocked = useApp((state) => state.busy || Object.keys(state.dirty).length > 0);
  return (
    <div className="checkpoint-list">
      <div className="checkpoint-toolbar">
        <button type="button" className="secondary-button small-button" onClick={onSave}>
          <Save size={12} />
          Save checkpoint
        </button>
      </div>
      {checkpoints.length === 0 ? (
        <div className="checkpoint-empty">{NO_CHECKPOINTS}</div>
      ) : (
        <ul>
          {checkpoints.map((checkpoint) => (
            <li key={checkpoint.id} className="checkpoint-row">
              <span className="checkpoint-label">{checkpoint.label}</span>
              {checkpoint.truncated ? (
                <span className="badge" title={PARTIAL_TITLE}>
                  Partial
                </span>
              ) : null}
              <time dateTime={new Date(checkpoint.time).toISOString()}>{formatTime(checkpoint.time)}</time>
              <button
                type="button"
                className="secondary-button small-button"
                disabled={blocked}
                onClick={() => onRestore(checkpoint)}
              >
                <RotateCcw size={12} />
                Restore
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export interface BottomPanelProps {
  tab: BottomTab;
  onTab(tab: BottomTab): void;
  diff: DiffState;
  checkpoints: CheckpointSummary[];
  onSaveCheckpoint(): void;
  onRestore(checkpoint: CheckpointSummary): void;
  // The terminal view, handed in by the app shell (it sits on a floor above
  // this page).
  terminalPanel?: ReactNode;
}

export function BottomPanel({ tab, onTab, diff, checkpoints, onSaveCheckpoint, onRestore, terminalPanel }: BottomPanelProps) {
  const store = useAppStore();
  const open = useApp((state) => state.terminalOpen);
  const cloud = useApp((state) => isCloudWorkspace(state.workspace));
  const stagedCount = useApp((state) => (Array.isArray(state.cloud?.staged) ? state.cloud.staged.length : 0));
  const local = !cloud;
  const tabs: { id: BottomTab; label: string }[] = [
    ...(local && Features.terminal ? [{ id: "terminal" as const, label: "Terminal" }] : []),
    { id: "changes", label: cloud ? `Staged changes (${stagedCount})` : "Changes" },
    ...(local ? [{ id: "checkpoints" as const, label: "Checkpoints" }] : []),
  ];

  const newTerminal = () => {
    const id = newId();
    const state = store.getState();
    state.set({ terminals: [...state.terminals, id], terminalId: id, terminalOpen: true });
  };

  const toggleTitle = `${open ? "Hide" : "Show"} panel${local ? ` (${shortcutLabel("`")})` : ""}`;

  return (
    <section className={open ? "workspace-bottom open" : "workspace-bottom"}>
      <div className="bottom-tabs">
        <div role="tablist" className="bottom-tab-list">
          {tabs.map((entry) => (
            <button
              type="button"
              role="tab"
              key={entry.id}
              aria-selected={open && tab === entry.id}
              className={open && tab === entry.id ? "active" : undefined}
              onClick={() => onTab(entry.id)}
            >
              {entry.label}
            </button>
          ))}
        </div>
        <div className="bottom-actions">
          {tab === "terminal" && local && Features.terminal ? (
            <button type="button" className="icon-button" title="New terminal" aria-label="New terminal" onClick={newTerminal}>
              <Plus size={14} />
            </button>
          ) : null}
          <button
            type="button"
            className="icon-button"
            title={toggleTitle}
            aria-label={toggleTitle}
            onClick={() => store.getState().set({ terminalOpen: !store.getState().terminalOpen })}
          >
            {open ? <PanelBottomClose size={14} /> : <PanelBottomOpen size={14} />}
          </button>
        </div>
      </div>
      {open ? (
        <div className="bottom-content">
          {tab === "terminal" ? <Suspense fallback={null}>{terminalPanel}</Suspense> : null}
          {tab === "changes" ? <ChangesContent diff={diff} /> : null}
          {tab === "checkpoints" ? (
            <CheckpointsContent checkpoints={checkpoints} onSave={onSaveCheckpoint} onRestore={onRestore} />
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
