// The workspace page: the explorer, the editor, the conversation column and
// the bottom panel. Everything it changes on disk goes through the tool
// gateway as the user, so the approval policy covers the user's own saves,
// new files and restores just as it covers an agent's; only the read-only
// listings and opening a file go straight to the bridge.

import "./workspace.css";
import { Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { isCloudWorkspace } from "../core/state";
import { ConfirmDialog } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { BottomPanel, type BottomTab } from "./BottomPanel";
import ConversationView from "./ConversationView";
import { afterClose } from "./editing";
import { EditorPane, loadEditor } from "./EditorPane";
import { FileExplorer } from "./FileExplorer";
import { NewFileDialog, PreviewDialog } from "./FileDialogs";
import { SourceControl, SourceControlButtons } from "./SourceControl";
import type { CloudPanel } from "./CloudPanel";
import type { CheckpointSummary } from "./records";
import { useChangesDiff } from "./useChangesDiff";
import { useCheckpoints } from "./useCheckpoints";
import { useSaveFile } from "./useSaveFile";

// The editor's chunk starts loading with the page, not with the first file.
void loadEditor().catch(() => undefined);

export interface WorkspacePageProps {
  // Views of the floors above this page, handed in by the app shell: the
  // terminal, and the cloud workspace's notice and its review in place of
  // source control.
  terminalPanel?: ReactNode;
  cloudPanel?: CloudPanel;
}

export default function WorkspacePage({ terminalPanel, cloudPanel }: WorkspacePageProps = {}) {
  const store = useAppStore();
  const workspace = useApp((state) => state.workspace);
  const busy = useApp((state) => state.busy);
  const panelOpen = useApp((state) => state.terminalOpen);
  const cloud = isCloudWorkspace(workspace);

  const [refresh, setRefresh] = useState(0);
  const bump = useCallback(() => setRefresh((count) => count + 1), []);
  const [tab, setTab] = useState<BottomTab>(cloud ? "changes" : "terminal");
  const [restoring, setRestoring] = useState<CheckpointSummary | undefined>(undefined);
  const [discarding, setDiscarding] = useState<string | undefined>(undefined);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [newFileOpen, setNewFileOpen] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const { checkpoints, clearCheckpoints, loadCheckpoints, saveCheckpoint, restoreCheckpoint } = useCheckpoints(bump);
  const save = useSaveFile(bump);
  const { diff, clearDiff } = useChangesDiff(tab === "changes" && panelOpen, refresh);

  // Another workspace: its own changes, its own checkpoints (set as the page
  // renders for it, so no frame shows the old workspace's).
  const [shownWorkspace, setShownWorkspace] = useState(workspace);
  if (shownWorkspace !== workspace) {
    setShownWorkspace(workspace);
    clearDiff();
    clearCheckpoints();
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


  const chooseTab = (next: BottomTab) => {
    setTab(next);
    store.getState().set({ terminalOpen: true });
    if (next === "checkpoints") void loadCheckpoints();
  };


  const restore = (checkpoint: CheckpointSummary) => {
    setRestoring(undefined);
    return restoreCheckpoint(checkpoint);
  };

  const closeTab = (path: string) => {
    const state = store.getState();
    state.set(afterClose(state.files, state.dirty, state.activeFile, path));
  };

  const requestClose = (path: string) => {
    if (Object.prototype.hasOwnProperty.call(store.getState().dirty, path)) setDiscarding(path);
    else closeTab(path);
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
