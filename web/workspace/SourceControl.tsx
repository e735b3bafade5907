// The source control panel of a local workspace: the repository state,
// feature branches, commits, pushes, the one reviewed commit-and-push as the
// GitHub App bot, and the agent's push grant. The repository is read through
// the bridge; every change goes through the tool gateway as the user, so the
// approval policy asks exactly as it would for an agent (a push always asks).

import { GitBranch, UploadCloud } from "lucide-react";
import { ToolGateway } from "../agent/gateway";
import { sourceControlRead } from "../core/state";
import type { AppState, AppStoreApi } from "../core/store";
import type { SourceControlState } from "../core/types";
import { Field, InlineError, Modal } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";

export const READING_GIT_STATUS = "Reading Git status…";
export const COMMIT_HINT =
  "Commits include only files currently open in the editor. Review your diff first. AI commits require a quorvane/ feature branch.";
export const LOCAL_COMMIT_CREATED = "Local commit created.";
export const BRANCH_PUSHED = "Feature branch pushed to GitHub.";
export const COMMITTED_AND_PUSHED = "Changes committed and pushed to GitHub.";
export const NO_ORIGIN = "Set a GitHub origin first.";
export const GRANTED_TEXT =
  "The agent may push committed work on quorvane/ branches in this repository. You can revoke this permission here.";
export const NOT_GRANTED_TEXT =
  "The agent asks before every push. Allow automatic pushes for this repository when you are ready.";

/** What the panel's buttons depend on. */
export interface PanelFacts {
  working: boolean;
  commitMessage: string;
  canPush: boolean;
  github: boolean;
  /** The git state's changed files. */
  changed: number;
  /** Files open in the editor. */
  open: number;
  unsaved: boolean;
  autoPush: boolean;
  remote: boolean;
}

/** Which of the panel's buttons are disabled. */
export function panelDisabled(facts: PanelFacts) {
  const { working, commitMessage, canPush, github, changed, open, unsaved, autoPush, remote } = facts;
  return {
    commitOpen: commitMessage === "" || open === 0 || unsaved,
    push: working || !canPush || !github,
    review: working || commitMessage.trim() === "" || !canPush || !github || changed === 0 || unsaved,
    grant: working || (!autoPush && (!remote || !github)),
  };
}

function panelOf(store: AppStoreApi): SourceControlState {
  return store.getState().sourceControl;
}

function setPanel(store: AppStoreApi, patch: Partial<SourceControlState>): void {
  store.getState().set({ sourceControl: { ...panelOf(store), ...patch } });
}

function usePanel<T>(pick: (panel: SourceControlState) => T): T {
  return useApp((state) => pick(state.sourceControl));
}

function useRead() {
  const text = useApp((state) => sourceControlRead(state).text);
  const git = useApp((state) => sourceControlRead(state).git);
  return { text, git };
}

/** Runs a Git change as the user; a failure is reported, never thrown. */
async function change(store: AppStoreApi, work: () => Promise<void>): Promise<void> {
  try {
    await work();
  } catch (error) {
    store.getState().report(error);
  }
}

/** The explorer's two ways into the panel. */
export function SourceControlButtons() {
  const open = useApp((state) => state.openSourceControl);
  return (
    <div className="explorer-git">
      <button type="button" className="secondary-button small-button" onClick={() => void open()}>
        <GitBranch size={12} />
        Source control
      </button>
      <button type="button" className="secondary-button small-button" onClick={() => void open()}>
        <UploadCloud size={12} />
        Push to GitHub
      </button>
    </div>
  );
}

export interface SourceControlProps {
  /** Lists the explorer and the changes again. */
  onRefresh(): void;
}

/** The panel and the two dialogs it opens. */
export function SourceControl({ onRefresh }: SourceControlProps) {
  return (
    <>
      <SourceControlDialog onRefresh={onRefresh} />
      <PushGrantDialog />
      <CommitAndPushDialog onRefresh={onRefresh} />
    </>
  );
}

export function SourceControlDialog({ onRefresh }: SourceControlProps) {
  const store = useAppStore();
  const open = usePanel((panel) => panel.open);
  const { text, git } = useRead();
  return (
    <Modal open={open} onClose={() => setPanel(store, { open: false })} title="Source control" wide>
      <pre className="git-status">{text === "" ? READING_GIT_STATUS : text}</pre>
      {git?.repository === true ? <RepositoryControls onRefresh={onRefresh} /> : null}
    </Modal>
  );
}

/** Whether the agent may push to this origin without asking, and the way to change it. */
function PushGrantSection({ remote, autoPush, disabled }: { remote: string | undefined; autoPush: boolean; disabled: boolean }) {
  const store = useAppStore();
  return (
    <section className="source-control-grant" aria-label="Agent push permission">
      <h3>Agent push permission</h3>
      <p className="source-control-remote">{remote ?? NO_ORIGIN}</p>
      <p>{autoPush ? GRANTED_TEXT : NOT_GRANTED_TEXT}</p>
      <button
        type="button"
        className="secondary-button"
        disabled={disabled}
        onClick={() => {
          if (autoPush) void store.getState().setPushGrant(false);
          else setPanel(store, { grantOpen: true });
        }}
      >
        {autoPush ? "Revoke automatic pushes" : "Allow automatic pushes…"}
      </button>
    </section>
  );
}

function RepositoryControls({ onRefresh }: SourceControlProps) {
  const store = useAppStore();
  const { git } = useRead();
  const branchName = usePanel((panel) => panel.branchName);
  const commitMessage = usePanel((panel) => panel.commitMessage);
  const working = usePanel((panel) => panel.working);
  const github = useApp((state) => state.credentials.github === true);
  const open = useApp((state) => state.files.length);
  const unsaved = useApp((state) => Object.keys(state.dirty).length > 0);
  const remote = typeof git?.remote === "string" && git.remote !== "" ? git.remote : undefined;
  const autoPush = git?.autoPush === true;
  const disabled = panelDisabled({
    working,
    commitMessage,
    canPush: git?.canPush === true,
    github,
    changed: Array.isArray(git?.files) ? git.files.length : 0,
    open,
    unsaved,
    autoPush,
    remote: remote !== undefined,
  });
  const state = (): AppState => store.getState();
  const reload = () => state().loadGitState();

  const createBranch = () =>
    change(store, async () => {
      const name = branchName;
      await ToolGateway(store, "git_branch", { name });
      state().set({ notice: `Created ${name}.` });
      await reload();
    });

  const switchBranch = () =>
    change(store, async () => {
      const name = branchName;
      await ToolGateway(store, "git_checkout", { name });
      state().set({ notice: `Switched to ${name}.` });
      onRefresh();
      await reload();
    });

  const commitOpen = () =>
    change(store, async () => {
      const paths = state().files.map((file) => file.path);
      await ToolGateway(store, "git_commit", { message: commitMessage, paths });
      state().set({ notice: LOCAL_COMMIT_CREATED });
      onRefresh();
      await reload();
    });

  const push = async () => {
    setPanel(store, { working: true });
    await change(store, async () => {
      await ToolGateway(store, "git_push", {});
      state().set({ notice: BRANCH_PUSHED });
      await reload();
    });
    setPanel(store, { working: false });
  };

  const connect = () => {
    setPanel(store, { open: false });
    state().set({ page: "repositories" });
  };

  return (
    <div className="source-control">
      <InlineError error={git?.message} />
      <Field label="Feature branch">
        <input value={branchName} onChange={(event) => setPanel(store, { branchName: event.target.value })} />
      </Field>
      <div className="button-row">
        <button type="button" className="secondary-button" onClick={() => void createBranch()}>
          Create branch
        </button>
        <button type="button" className="secondary-button" onClick={() => void switchBranch()}>
          Switch branch
        </button>
      </div>
      <Field label="Commit message" hint={COMMIT_HINT}>
        <input
          value={commitMessage}
          placeholder="Describe the change"
          onChange={(event) => setPanel(store, { commitMessage: event.target.value })}
        />
      </Field>
      <div className="button-row">
        <button type="button" className="secondary-button" disabled={disabled.commitOpen} onClick={() => void commitOpen()}>
          Commit open files
        </button>
        <button type="button" className="secondary-button" disabled={disabled.push} onClick={() => void push()}>
          {working ? "Working…" : "Push to GitHub"}
        </button>
        <button
          type="button"
          className="primary-button"
          disabled={disabled.review}
          onClick={() => setPanel(store, { reviewOpen: true })}
        >
          Review changes &amp; commit and push
        </button>
      </div>
      {github ? null : (
        <button type="button" className="text-link" onClick={connect}>
          Connect your GitHub App to enable pushing
        </button>
      )}
      <PushGrantSection remote={remote} autoPush={autoPush} disabled={disabled.grant} />
    </div>
  );
}

export function PushGrantDialog() {
  const store = useAppStore();
  const open = usePanel((panel) => panel.grantOpen);
  const working = usePanel((panel) => panel.working);
  const { git } = useRead();
  return (
    <Modal
      open={open}
      onClose={() => setPanel(store, { grantOpen: false })}
      title="Allow agent pushes to this repository?"
      description="Future agent tasks may push committed code without asking again. Permission applies to this workspace and destination, and only to quorvane/ branches. Changing the destination requires a new grant."
    >
      <p className="source-control-remote">{git?.remote}</p>
      <p>Main branches, force pushes, merges, and repository creation remain outside this permission.</p>
      <div className="button-row">
        <button
          type="button"
          className="primary-button"
          disabled={working}
          onClick={() => void store.getState().setPushGrant(true)}
        >
          Allow for this repository
        </button>
      </div>
    </Modal>
  );
}

export function CommitAndPushDialog({ onRefresh }: SourceControlProps) {
  const store = useAppStore();
  const open = usePanel((panel) => panel.reviewOpen);
  const working = usePanel((panel) => panel.working);
  const commitMessage = usePanel((panel) => panel.commitMessage);
  const { git } = useRead();
  const files = Array.isArray(git?.files) ? git.files : [];

  const commitAndPush = async () => {
    const message = commitMessage;
    // The files the user reviewed here, not whatever the editor has open.
    const paths = [...files];
    setPanel(store, { working: true, reviewOpen: false });
    try {
      await ToolGateway(store, "git_commit", { message, paths, asBot: true });
      await ToolGateway(store, "git_push", {});
      store.getState().set({ notice: COMMITTED_AND_PUSHED });
      setPanel(store, { commitMessage: "" });
    } catch (error) {
      store.getState().report(error);
    }
    setPanel(store, { working: false });
    onRefresh();
    await store
      .getState()
      .loadGitState()
      .catch((error: unknown) => store.getState().report(error));
  };

  return (
    <Modal
      open={open}
      onClose={() => setPanel(store, { reviewOpen: false })}
      title="Commit and push these changes?"
      description="Review these files before continuing. Protected files, private keys, environment files, and ignored files are excluded. This creates a local commit and then pushes the feature branch using your GitHub App bot."
    >
      <p className="source-control-remote">
        {git?.remote ?? ""} · {git?.branch ?? ""}
      </p>
      <pre className="git-status" aria-label="Files to commit">
        {files.join("\n")}
      </pre>
      <p>Commit: {commitMessage}</p>
      <div className="button-row">
        <button type="button" className="primary-button" disabled={working} onClick={() => void commitAndPush()}>
          Commit &amp; push
        </button>
      </div>
    </Modal>
  );
}
