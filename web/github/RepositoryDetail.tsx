// The selected repository: its heading with the clone, the ways to start
// work on it with AI (an AI workspace on a task branch, a cloud workspace),
// and its items with the draft pull request's button.

import { ArrowRight, Cloud, Download, GitBranch, Sparkles, X } from "lucide-react";
import { Features } from "../core/bridge";
import { useApp, useAppPick, useAppStore } from "../kit/useApp";
import type { PageAction, PageFlow } from "./page-flow";
import { PullRequestButton } from "./PullRequestDialog";
import type { GithubRepository } from "./repositories";
import { ItemDialog, ItemList, ItemTabs } from "./RepositoryItems";

function useSwitchBlocked(): boolean {
  return useApp((state) => state.busy || state.opening || Object.keys(state.dirty).length > 0);
}

export function CancelCloneLink() {
  const store = useAppStore();
  const cancelled = useApp((state) => state.cloning?.cancelled === true);
  return (
    <button type="button" className="text-link" disabled={cancelled} onClick={() => store.getState().cancelClone()}>
      <X size={13} />
      Cancel clone
    </button>
  );
}

/** The ways to start work on the repository with AI: an AI workspace on a task branch, or a cloud workspace. */
function AiStart({
  repository,
  aiTask,
  dispatch,
}: {
  repository: GithubRepository;
  aiTask: string;
  dispatch: (action: PageAction) => void;
}) {
  const store = useAppStore();
  const { cloning, opening, settings, credentials } = useAppPick("cloning", "opening", "settings", "credentials");
  const unsaved = useApp((state) => Object.keys(state.dirty).length > 0);
  const blocked = useSwitchBlocked();
  const setAiTask = (text: string) => dispatch({ type: "aiTask", text });
  const here = cloning?.repo === repository.full_name && cloning.managed;
  const canPush = repository.permissions?.push === true;
  const providerConnected = credentials.openrouter === true || credentials.nvidia === true;
  const anyClone = cloning !== undefined;

  const openInCloud = async () => {
    const state = store.getState();
    const task = aiTask.trim();
    try {
      await state.openCloud(repository.full_name);
    } catch (error) {
      state.report(error);
      return;
    }
    setAiTask("");
    state.set({
      taskDraft: task,
      notice: task
        ? `${repository.full_name} is open in the cloud. Review your task and press Send to start.`
        : `${repository.full_name} is open in the cloud.`,
    });
    state.newSession("code");
  };

  return (
    <div className="repo-ai-start">
      <h3>
        <Sparkles size={14} /> Work on this repository with AI
      </h3>
      <p className="muted">
        Open a new local copy on its own task branch. Your AI can inspect and edit the files, and you can review the
        diff before pushing to GitHub.
      </p>
      <textarea
        aria-label="Repository AI task"
        placeholder="What should the AI build, fix, or improve in this repository?"
        maxLength={12_000}
        value={aiTask}
        onChange={(event) => setAiTask(event.target.value)}
      />
      <label className="login-check">
        <input
          type="checkbox"
          checked={settings.shareWorkspace}
          onChange={(event) => {
            const state = store.getState();
            state.saveSettings({ shareWorkspace: event.target.checked }).catch(state.report);
          }}
        />
        <span>Allow sending repository code to my selected AI provider</span>
      </label>
      <div className="button-row">
        <button
          type="button"
          className="primary-button"
          disabled={anyClone || blocked}
          onClick={() => void store.getState().clone(repository.full_name, true, aiTask)}
        >
          <Sparkles size={14} />
          {here ? "Preparing workspace…" : "Open AI workspace"}
          <ArrowRight size={14} />
        </button>
        {Features.cloud ? (
          <button
            type="button"
            className="secondary-button"
            disabled={anyClone || blocked || !canPush}
            onClick={() => void openInCloud()}
          >
            <Cloud size={14} />
            {opening ? "Opening…" : "Open in cloud"}
          </button>
        ) : null}
        {here ? <CancelCloneLink /> : null}
        {providerConnected ? null : (
          <button type="button" className="text-link" onClick={() => store.getState().set({ page: "settings" })}>
            Connect an AI provider
          </button>
        )}
      </div>
      <p className="muted">
        {providerConnected
          ? "Your provider is connected. You decide when to start the task."
          : "Connect NVIDIA or OpenRouter in Settings to run the AI after opening the workspace."}
        {unsaved ? " Save your open files before switching projects." : null}
      </p>
      {Features.cloud ? (
        <small className="muted">
          {canPush
            ? "A cloud workspace needs no clone. Nothing runs there: Quorvane cannot run commands, tests or a terminal in the cloud, so changes are untested."
            : "A cloud workspace needs write access to this repository."}
        </small>
      ) : null}
    </div>
  );
}

export function RepositoryDetail({
  repository,
  flow,
  dispatch,
}: {
  repository: GithubRepository;
  flow: PageFlow;
  dispatch: (action: PageAction) => void;
}) {
  const store = useAppStore();
  const cloning = useApp((state) => state.cloning);
  const blocked = useSwitchBlocked();
  const { tab } = flow;
  const here = cloning?.repo === repository.full_name && !cloning.managed;

  return (
    <section className="repo-detail" aria-label={repository.full_name}>
      <div className="repo-detail-heading">
        <div>
          <h2>{repository.name}</h2>
          <code>
            <GitBranch size={12} />
            {repository.default_branch}
          </code>
        </div>
        <div className="button-row">
          {here ? <CancelCloneLink /> : null}
          <button
            type="button"
            className="primary-button small-button"
            disabled={cloning !== undefined || blocked}
            onClick={() => void store.getState().clone(repository.full_name, false)}
          >
            <Download size={13} />
            {here ? "Cloning…" : "Clone & open"}
          </button>
        </div>
      </div>

      <AiStart repository={repository} aiTask={flow.aiTask} dispatch={dispatch} />

      <ItemTabs
        tab={tab}
        setTab={(next) => dispatch({ type: "tab", tab: next })}
        actions={
          <PullRequestButton
            repository={repository}
            draft={flow.pullRequest}
            setDraft={(draft) => dispatch({ type: "pullRequest", draft })}
            open={flow.pullRequestOpen}
            setOpen={(open) => dispatch({ type: "pullRequestOpen", open })}
          />
        }
      />
      <ItemList repository={repository} tab={tab} onOpen={(item) => dispatch({ type: "openItem", item })} />
      <ItemDialog item={flow.item} tab={tab} repository={repository} onClose={() => dispatch({ type: "closeItem" })} />
    </section>
  );
}
