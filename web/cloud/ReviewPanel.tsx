// The cloud workspace's pieces of the workspace page: the notice across its
// top, the explorer's review button, and the "Review and commit" dialog from
// which the user commits the staged changes, settles conflicts, starts over
// on a new task branch and opens the draft pull request.

import "./cloud.css";
import { GitCommitHorizontal, UploadCloud } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { ToolGateway } from "../agent/gateway";
import { CommandBridge, Features, openExternal } from "../core/bridge";
import type { AppStoreApi } from "../core/store";
import type { CloudInfo, FileText } from "../core/types";
import { ConfirmDialog, Field, Modal } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { DiffView } from "../workspace/BottomPanel";
import { readDiff, type DiffState } from "../workspace/diff";
import type { CloudPanel, CloudPanelProps } from "../workspace/CloudPanel";
import { MESSAGE_LIMIT, PR_BODY_LIMIT, PR_TITLE_LIMIT } from "./commits";
import { MissingFile } from "./reading";
import { cloudRegistry, type WorkspaceRegistry } from "./registry";

export const CLOUD_NOTICE =
  "Cloud workspace. Nothing runs here: Quorvane cannot run commands, tests or a terminal in the cloud, so changes are untested. Keep this window open while the agent works. Staged changes stay on this device until you commit them.";
export const NOTHING_STAGED = "Nothing is staged. Edits that you or the agent make are staged on this device until you commit them.";
export const SAVE_OR_CLOSE = "Save or close your open files first.";
export const STARTED_OVER = "Started a new task branch.";
export const COMMITTED = "Committed to GitHub.";

const STATUS_LABEL = { A: "Added", M: "Modified", D: "Deleted" } as const;

/** "1 staged file needs" or "3 staged files need". */
export function needsDecisionText(count: number): string {
  return `${count} staged file${count === 1 ? " needs" : "s need"} a decision`;
}

function conflictsOf(info: CloudInfo | undefined): number {
  return Array.isArray(info?.staged) ? info.staged.filter((file) => file.conflict).length : 0;
}

/**
 * After the staged files changed under the editor: the tabs without unsaved
 * text show the file as it stands now, and tabs of files that are gone close.
 * A read that failed otherwise (GitHub not answering, say) keeps its tab as it
 * was and is reported: the file is still there.
 */
async function readTabsAgain(store: AppStoreApi): Promise<void> {
  const { files, dirty } = store.getState();
  const read = new Map<string, FileText | undefined>();
  let failure: unknown;
  for (const file of files) {
    if (Object.prototype.hasOwnProperty.call(dirty, file.path)) continue;
    try {
      read.set(file.path, await CommandBridge("file_read", { path: file.path }));
    } catch (error) {
      if (error instanceof MissingFile) read.set(file.path, undefined);
      else failure ??= error;
    }
  }
  const now = store.getState();
  const kept = now.files.flatMap((file) => (read.has(file.path) ? (read.get(file.path) ? [read.get(file.path) as FileText] : []) : [file]));
  const active = kept.some((file) => file.path === now.activeFile) ? now.activeFile : kept[0]?.path;
  now.set({ files: kept, activeFile: active });
  if (failure !== undefined) now.report(failure);
}

export function CloudNotice({ onReviewOpen }: CloudPanelProps) {
  const conflicts = useApp((state) => conflictsOf(state.cloud));
  return (
    <div className="cloud-notice" role="note">
      {CLOUD_NOTICE}
      {conflicts > 0 ? (
        <>
          {" "}
          <button type="button" className="text-link cloud-conflict" onClick={() => onReviewOpen(true)}>
            {needsDecisionText(conflicts)}
          </button>
        </>
      ) : null}
    </div>
  );
}

function PullRequestDialog({ open, onClose, info, onDone }: { open: boolean; onClose(): void; info: CloudInfo; onDone(): void }) {
  const store = useAppStore();
  const busy = useApp((state) => state.busy);
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [working, setWorking] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (title.trim() === "") return;
    if (!Features.createPullRequest) {
      onClose();
      return;
    }
    setWorking(true);
    try {
      const answer = await CommandBridge("cloud_create_pr", { title: title.trim(), body });
      store.getState().set({ notice: `Draft pull request #${answer.number} created.` });
      await openExternal(answer.html_url).catch((error: unknown) => store.getState().report(error));
      setTitle("");
      setBody("");
      onClose();
    } catch (error) {
      store.getState().report(error);
    } finally {
      setWorking(false);
      onDone();
    }
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Open a pull request"
      description={`Creates a draft pull request from ${info.branch} into ${info.defaultBranch}. Quorvane never merges pull requests.`}
    >
      <form onSubmit={submit}>
        <Field label="Title">
          <input value={title} maxLength={PR_TITLE_LIMIT} onChange={(event) => setTitle(event.target.value)} />
        </Field>
        <Field label="Description" hint="Nothing was run or tested in the cloud. Say so here.">
          <textarea
            rows={6}
            value={body}
            maxLength={PR_BODY_LIMIT}
            placeholder="What changed and why…"
            onChange={(event) => setBody(event.target.value)}
          />
        </Field>
        <div className="button-row">
          <button type="submit" className="primary-button" disabled={title.trim() === "" || working || busy}>
            Create draft pull request
          </button>
        </div>
      </form>
    </Modal>
  );
}

export interface ReviewDialogProps extends CloudPanelProps {
  registry?: Pick<WorkspaceRegistry, "reset" | "resolveConflict">;
}

export function ReviewDialog({ reviewOpen, onReviewOpen, refresh, onRefresh, registry = cloudRegistry }: ReviewDialogProps) {
  const store = useAppStore();
  const info = useApp((state) => state.cloud);
  const busy = useApp((state) => state.busy);
  const unsaved = useApp((state) => Object.keys(state.dirty).length > 0);
  const [message, setMessage] = useState("");
  const [working, setWorking] = useState(false);
  const [diff, setDiff] = useState<DiffState>(undefined);
  const [confirmReset, setConfirmReset] = useState(false);
  const [prOpen, setPrOpen] = useState(false);

  const staged = info?.staged;
  const base = info?.base;
  useEffect(() => {
    if (!reviewOpen) return;
    let live = true;
    void readDiff(store).then((read) => {
      if (live) setDiff(read);
    });
    return () => {
      live = false;
    };
  }, [reviewOpen, staged, base, refresh, store]);

  if (!info) return null;
  const files = Array.isArray(info.staged) ? info.staged : [];
  const conflicts = conflictsOf(info);
  const idle = !working && !busy;

  // Every action reports its own failure and refreshes the panel afterwards.
  const act = async (action: () => Promise<void>) => {
    setWorking(true);
    try {
      await action();
    } catch (error) {
      store.getState().report(error);
    } finally {
      setWorking(false);
      onRefresh();
    }
  };

  const resolve = (path: string, choice: "mine" | "discard") =>
    act(async () => {
      await registry.resolveConflict(path, choice);
      await readTabsAgain(store);
    });

  const commit = () =>
    act(async () => {
      const answer = await ToolGateway<{ stdout?: unknown }>(store, "git_commit", {
        message: message.trim(),
        paths: files.map((file) => file.path),
      });
      setMessage("");
      store.getState().set({ notice: typeof answer?.stdout === "string" && answer.stdout !== "" ? answer.stdout : COMMITTED });
    });

  const startOver = () =>
    act(async () => {
      setConfirmReset(false);
      if (Object.keys(store.getState().dirty).length > 0) throw new Error(SAVE_OR_CLOSE);
      await registry.reset();
      await readTabsAgain(store);
      store.getState().set({ notice: STARTED_OVER });
    });

  const closeWorkspace = () =>
    act(async () => {
      await store.getState().closeCloud();
    });

  const canCommit = idle && message.trim() !== "" && files.length > 0 && conflicts === 0 && !unsaved;
  const count = files.length;
  return (
    <>
      <Modal
        open={reviewOpen}
        onClose={() => onReviewOpen(false)}
        title="Review and commit"
        description="Staged changes stay on this device until you commit them to the task branch on GitHub."
        wide
      >
        <div className="cloud-panel">
          <dl className="cloud-facts">
            <dt>Repository</dt>
            <dd className="mono">{info.repo}</dd>
            <dt>Task branch</dt>
            <dd>
              <span className="mono">{info.branch}</span>{" "}
              <span className={info.published ? "badge badge-on" : "badge"}>{info.published ? "On GitHub" : "Not on GitHub yet"}</span>
            </dd>
            <dt>Based on</dt>
            <dd className="mono">{`${info.base.slice(0, 7)} · ${info.defaultBranch}`}</dd>
          </dl>
          {conflicts > 0 ? (
            <div className="cloud-conflict" role="alert">
              {`The branch changed on GitHub. ${needsDecisionText(conflicts)} before you can commit.`}
            </div>
          ) : null}
          <div className="cloud-heading">{`Staged changes (${count})`}</div>
          {count === 0 ? (
            <p className="cloud-secondary">{NOTHING_STAGED}</p>
          ) : (
            <ul className="cloud-staged">
              {files.map((file) => (
                <li key={file.path}>
                  <span className="badge">{STATUS_LABEL[file.status] ?? file.status}</span>{" "}
                  {file.status === "D" ? (
                    <span className="mono">{file.path}</span>
                  ) : (
                    <button
                      type="button"
                      className="text-link mono"
                      onClick={() => {
                        store
                          .getState()
                          .openFile(file.path)
                          .catch((error: unknown) => store.getState().report(error));
                        onReviewOpen(false);
                      }}
                    >
                      {file.path}
                    </button>
                  )}
                  {file.conflict ? (
                    <span className="cloud-conflict">
                      {" "}
                      Changed on GitHub{" "}
                      <button type="button" className="small-button" disabled={!idle} onClick={() => void resolve(file.path, "mine")}>
                        Keep mine
                      </button>{" "}
                      <button type="button" className="small-button" disabled={!idle} onClick={() => void resolve(file.path, "discard")}>
                        Discard mine
                      </button>
                    </span>
                  ) : null}
                </li>
              ))}
            </ul>
          )}
          {diff === undefined ? (
            <p className="cloud-secondary">Reading changes…</p>
          ) : "error" in diff ? (
            <p className="cloud-secondary">{diff.error}</p>
          ) : (
            <DiffView text={diff.text} empty="" />
          )}
          <Field label="Commit message" hint="This publishes a commit to GitHub. Nothing was run or tested.">
            <input
              value={message}
              maxLength={MESSAGE_LIMIT}
              placeholder="Describe the change"
              onChange={(event) => setMessage(event.target.value)}
            />
          </Field>
          {unsaved ? <p className="cloud-secondary">Save your open files before you commit.</p> : null}
          <div className="button-row">
            <button type="button" className="primary-button" disabled={!canCommit} onClick={() => void commit()}>
              {working ? "Working…" : "Review & commit"}
            </button>
            {info.pullRequest ? (
              <button
                type="button"
                className="secondary-button"
                disabled={!idle}
                onClick={() => void act(() => openExternal((info.pullRequest as { url: string }).url))}
              >
                {`View pull request #${info.pullRequest.number}`}
              </button>
            ) : (
              <button
                type="button"
                className="secondary-button"
                disabled={!idle || !info.published}
                title={info.published ? undefined : "Commit your changes first."}
                onClick={() => setPrOpen(true)}
              >
                Open pull request
              </button>
            )}
          </div>
          <div className="button-row cloud-secondary">
            <button type="button" className="text-link" disabled={!idle} onClick={() => setConfirmReset(true)}>
              Discard staged changes and start a new task branch
            </button>
            <button type="button" className="text-link" disabled={!idle} onClick={() => void closeWorkspace()}>
              Close cloud workspace
            </button>
          </div>
        </div>
      </Modal>
      <ConfirmDialog
        open={confirmReset}
        title="Start a new task branch?"
        description={`Your ${count} staged ${count === 1 ? "change" : "changes"} will be discarded on this device. Commits that are already on GitHub stay on ${info.branch}.`}
        confirmLabel="Discard and start over"
        onConfirm={() => void startOver()}
        onCancel={() => setConfirmReset(false)}
      />
      <PullRequestDialog open={prOpen} onClose={() => setPrOpen(false)} info={info} onDone={onRefresh} />
    </>
  );
}

/** The explorer's buttons in a cloud workspace, where a local one has its source-control buttons, and the dialog they open. */
export function CloudExplorer(props: ReviewDialogProps) {
  const count = useApp((state) => (Array.isArray(state.cloud?.staged) ? state.cloud.staged.length : 0));
  return (
    <div className="explorer-git">
      <button type="button" className="small-button" onClick={() => props.onReviewOpen(true)}>
        <GitCommitHorizontal size={13} /> {`Review changes (${count})`}
      </button>
      <button type="button" className="small-button" onClick={() => props.onReviewOpen(true)}>
        <UploadCloud size={13} /> Publish to GitHub
      </button>
      <ReviewDialog {...props} />
    </div>
  );
}

/** The page's pieces working on this registry's workspace. */
export function cloudPanelOf(registry: ReviewDialogProps["registry"]): CloudPanel {
  return { Notice: CloudNotice, Explorer: (props) => <CloudExplorer {...props} registry={registry} /> };
}
