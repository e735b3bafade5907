// The workspace page: the explorer, the editor, the conversation column and
// the bottom panel. Everything it changes on disk goes through the tool
// gateway as the user, so the approval policy covers the user's own saves,
// new files and restores just as it covers an agent's; only the read-only
// listings and opening a file go straight to the bridge.

import "./workspace.css";
import { Suspense, useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { ToolGateway } from "../agent/gateway";
import { CommandBridge, openExternal } from "../core/bridge";
import { hasShortcutModifier } from "../core/platform";
import { shortcut } from "../core/shortcuts";
import { dictionaryOf, isCloudWorkspace } from "../core/state";
import { ConfirmDialog, Field, Modal } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { BottomPanel, type BottomTab } from "./BottomPanel";
import { readDiff, type DiffState } from "./diff";
import ConversationView from "./ConversationView";
import { afterClose, afterSave, DEFAULT_PREVIEW, previewAddress } from "./editing";
import { EditorPane, loadEditor } from "./EditorPane";
import { FileExplorer } from "./FileExplorer";
import { SourceControl, SourceControlButtons } from "./SourceControl";
import type { CheckpointSummary, CloudPanel, RestoreResult, WriteResult } from "./records";

// The editor's chunk starts loading with the page, not with the first file.
void loadEditor().catch(() => undefined);

export const FILE_SAVED = "File saved.";
export const FILE_STAGED = "Staged. Commit it to publish it to GitHub.";
export const PARTIAL_RESTORE = "This checkpoint was partial: files outside it were not restored.";

function PreviewDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const reportFailure = useApp((state) => state.report);
  const [address, setAddress] = useState(DEFAULT_PREVIEW);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    try {
      await openExternal(previewAddress(address));
      onClose();
    } catch (error) {
      reportFailure(error);
    }
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Open your project in a browser"
      description="Start your development server in the terminal, then open its local URL."
    >
      <form onSubmit={submit}>
        <Field label="Preview URL">
          <input value={address} onChange={(event) => setAddress(event.target.value)} />
        </Field>
        <div className="button-row">
          <button type="submit" className="primary-button">
            Open browser
          </button>
        </div>
      </form>
    </Modal>
  );
}

function NewFileDialog({ open, onClose, onCreated }: { open: boolean; onClose(): void; onCreated(): void }) {
  const store = useAppStore();
  const reportFailure = useApp((state) => state.report);
  const cloud = useApp((state) => isCloudWorkspace(state.workspace));
  const [path, setPath] = useState("");
  const trimmed = path.trim();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "") return;
    try {
      await ToolGateway<WriteResult>(store, "write_file", { path: trimmed, content: "" });
    } catch (error) {
      reportFailure(error);
      return;
    }
    onClose();
    setPath("");
    onCreated();
    store.getState().openFile(trimmed).catch(reportFailure);
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="New file"
      description={
        cloud
          ? "Use a path relative to the repository. The file is staged until you commit it."
          : "Use a path relative to your workspace. Parent folders are created as needed."
      }
    >
      <form onSubmit={submit}>
        <Field label="File path">
          <input autoFocus value={path} placeholder="src/my-file.ts" onChange={(event) => setPath(event.target.value)} />
        </Field>
        <div className="button-row">
          <button type="submit" className="primary-button" disabled={trimmed === ""}>
            Create file
          </button>
        </div>
      </form>
    </Modal>
  );
}

export interface WorkspacePageProps {
  // Views of the floors above this page, handed in by the app shell: the
  // terminal, and the cloud workspace's notice and its review in place of
  // source control.
  terminalPanel?: ReactNode;
  cloudPanel?: CloudPanel;
}

export default function WorkspacePage({ terminalPanel, cloudPanel }: WorkspacePageProps = {}) {
  const store = useAppStore();
  const reportFailure = useApp((state) => state.report);
  const workspace = useApp((state) => state.workspace);
  const busy = useApp((state) => state.busy);
  const panelOpen = useApp((state) => state.terminalOpen);
  // A cloud workspace's staged changes: a new list or a new count reads the diff again.
  const staged = useApp((state) => state.cloud?.staged);
  const stagedCount = useApp((state) => (Array.isArray(state.cloud?.staged) ? state.cloud.staged.length : 0));
  const cloud = isCloudWorkspace(workspace);

  const [refresh, setRefresh] = useState(0);
  const bump = useCallback(() => setRefresh((count) => count + 1), []);
  const [tab, setTab] = useState<BottomTab>(cloud ? "changes" : "terminal");
  const [diff, setDiff] = useState<DiffState>(undefined);
  const [checkpoints, setCheckpoints] = useState<CheckpointSummary[]>([]);
  const [restoring, setRestoring] = useState<CheckpointSummary | undefined>(undefined);
  const [discarding, setDiscarding] = useState<string | undefined>(undefined);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [newFileOpen, setNewFileOpen] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const saving = useRef(new Set<string>());

  // Another workspace: its own changes, its own checkpoints (set as the page
  // renders for it, so no frame shows the old workspace's).
  const [shownWorkspace, setShownWorkspace] = useState(workspace);
  if (shownWorkspace !== workspace) {
    setShownWorkspace(workspace);
    setDiff(undefined);
    setCheckpoints([]);
    // The review belongs to the cloud workspace it was opened in.
    setReviewOpen(false);
    if (isCloudWorkspace(workspace)) setTab("changes");
  }

  // The end of an agent task may have changed anything.
  const wasBusy = useRef(busy);
  useEffect(() => {
    if (wasBusy.current && !busy) bump();
    wasBusy.current = busy;
  }, [busy, bump]);

  useEffect(() => {
    if (tab !== "changes" || !panelOpen) return;
    let live = true;
    void readDiff(store).then((read) => {
      if (live) setDiff(read);
    });
    return () => {
      live = false;
    };
  }, [tab, panelOpen, workspace, refresh, staged, stagedCount, store]);

  const loadCheckpoints = useCallback(async () => {
    try {
      const list = await CommandBridge("checkpoints_list");
      setCheckpoints(Array.isArray(list) ? list : []);
    } catch (error) {
      reportFailure(error);
    }
  }, [reportFailure]);

  const chooseTab = (next: BottomTab) => {
    setTab(next);
    store.getState().set({ terminalOpen: true });
    if (next === "checkpoints") void loadCheckpoints();
  };

  const save = useCallback(async () => {
    const state = store.getState();
    const path = state.activeFile;
    if (path === undefined || !Object.prototype.hasOwnProperty.call(state.dirty, path)) return;
    const file = state.files.find((entry) => entry.path === path);
    // A second save of the same file waits for nothing: it would present the
    // hash the first one is about to replace.
    if (!file || saving.current.has(path)) return;
    const text = state.dirty[path] as string;
    saving.current.add(path);
    try {
      const written = await ToolGateway<WriteResult>(store, "write_file", { path, content: text, expectedHash: file.hash });
      const now = store.getState();
      now.set({
        ...afterSave(now.files, now.dirty, path, text, written.hash),
        notice: isCloudWorkspace(now.workspace) ? FILE_STAGED : FILE_SAVED,
      });
      bump();
    } catch (error) {
      reportFailure(error);
    } finally {
      saving.current.delete(path);
    }
  }, [bump, store, reportFailure]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== shortcut("save-file").key || event.shiftKey || !hasShortcutModifier(event)) return;
      event.preventDefault();
      void save();
    };
    // Capture: the editor must not see the keys first.
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [save]);

  const closeTab = (path: string) => {
    const state = store.getState();
    state.set(afterClose(state.files, state.dirty, state.activeFile, path));
  };

  const requestClose = (path: string) => {
    if (Object.prototype.hasOwnProperty.call(store.getState().dirty, path)) setDiscarding(path);
    else closeTab(path);
  };

  const saveCheckpoint = async () => {
    try {
      await ToolGateway(store, "create_checkpoint", { label: "Manual checkpoint" });
    } catch (error) {
      reportFailure(error);
      return;
    }
    await loadCheckpoints();
  };

  const restore = async (checkpoint: CheckpointSummary) => {
    setRestoring(undefined);
    let answer: RestoreResult;
    try {
      answer = await ToolGateway<RestoreResult>(store, "restore_checkpoint", { id: checkpoint.id });
    } catch (error) {
      reportFailure(error);
      return;
    }
    // Every tab closes, the untouched files too: what is open must be read
    // again from the restored disk. Nothing typed meanwhile can be saved over
    // it, so no unsaved text outlives its tab.
    store.getState().set({
      files: [],
      activeFile: undefined,
      dirty: dictionaryOf({}),
      ...(answer?.truncated === true ? { notice: PARTIAL_RESTORE } : {}),
    });
    bump();
    await loadCheckpoints();
  };

  const cloudProps = { reviewOpen, onReviewOpen: setReviewOpen, refresh, onRefresh: bump };
  const CloudNotice = cloud ? cloudPanel?.Notice : undefined;
  const CloudExplorer = cloud ? cloudPanel?.Explorer : undefined;

  return (
    <div className="workspace-shell">
      {CloudNotice ? (
        <Suspense fallback={null}>
          <CloudNotice {...cloudProps} />
        </Suspense>
      ) : null}
      <div className="workspace-upper">
        <FileExplorer
          refresh={refresh}
          onRefresh={bump}
          onNewFile={() => setNewFileOpen(true)}
          footer={
            cloud ? (
              CloudExplorer ? (
                <Suspense fallback={null}>
                  <CloudExplorer {...cloudProps} />
                </Suspense>
              ) : undefined
            ) : (
              <SourceControlButtons />
            )
          }
        />
        <EditorPane onSave={() => void save()} onClose={requestClose} onPreview={() => setPreviewOpen(true)} />
        <aside className="workspace-chat">
          <ConversationView />
        </aside>
      </div>
      <BottomPanel
        tab={tab}
        onTab={chooseTab}
        diff={diff}
        checkpoints={checkpoints}
        onSaveCheckpoint={() => void saveCheckpoint()}
        onRestore={setRestoring}
        terminalPanel={terminalPanel}
      />
      <ConfirmDialog
        open={restoring !== undefined}
        title="Restore this checkpoint?"
        description="Captured text files are restored. A safety backup is saved first, and newer files remain."
        confirmLabel="Restore checkpoint"
        onConfirm={() => {
          if (restoring) void restore(restoring);
        }}
        onCancel={() => setRestoring(undefined)}
      />
      <ConfirmDialog
        open={discarding !== undefined}
        title="Discard unsaved changes?"
        description={`Your unsaved edits to ${discarding ?? ""} will be lost. ${
          cloud ? "The staged file stays as it is." : "The file on disk stays as it is."
        }`}
        confirmLabel="Discard changes"
        onConfirm={() => {
          if (discarding !== undefined) closeTab(discarding);
          setDiscarding(undefined);
        }}
        onCancel={() => setDiscarding(undefined)}
      />
      <PreviewDialog open={previewOpen} onClose={() => setPreviewOpen(false)} />
      <NewFileDialog open={newFileOpen} onClose={() => setNewFileOpen(false)} onCreated={bump} />
      {cloud ? null : <SourceControl onRefresh={bump} />}
    </div>
  );
}
