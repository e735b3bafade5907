// The repositories page: connects GitHub (browser or device sign-in), lists
// the repositories the App installation reaches, shows a repository's open
// issues, pull requests and checks, and starts the ways of working on one: a
// picked clone, an AI workspace on a task branch, a cloud workspace, or a
// task made from an issue.

import "./github.css";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  ArrowRight,
  ArrowUpRight,
  ChevronRight,
  CircleCheck,
  CircleDot,
  Cloud,
  Download,
  GitBranch,
  GitPullRequest,
  LoaderCircle,
  Lock,
  RefreshCw,
  Search,
  SearchX,
  Sparkles,
  Workflow,
  X,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { CommandBridge, Features } from "../core/bridge";
import { installationAddress } from "../core/github";
import { Github } from "../kit/icons";
import { EmptyState, InlineError, Modal, openLink, PageTitle } from "../kit/kit";
import { MarkdownText } from "../kit/MarkdownText";
import { commandQuery } from "../kit/query";
import { useApp, useAppPick, useAppStore } from "../kit/useApp";
import { EMPTY_DRAFT, PullRequestButton, type PullRequestDraft } from "./PullRequestDialog";
import {
  devicePollSeconds,
  DEVICE_SLOW_DOWN_S,
  filterRepositories,
  isDrafting,
  issueTask,
  itemRows,
  ITEMS_FRESH_MS,
  REPOSITORIES_FRESH_MS,
  workflowRuns,
  type DeviceCode,
  type GithubItem,
  type GithubRepository,
  type ItemTab,
} from "./repositories";

const TAB_LABELS: Record<ItemTab, { label: string; empty: string; icon: ReactNode }> = {
  issues: { label: "Issues", empty: "issues", icon: <CircleDot size={14} /> },
  pulls: { label: "Pull requests", empty: "pull requests", icon: <GitPullRequest size={14} /> },
  checks: { label: "Checks", empty: "checks", icon: <Workflow size={14} /> },
};

function useSwitchBlocked(): boolean {
  return useApp((state) => state.busy || state.opening || Object.keys(state.dirty).length > 0);
}

function CancelCloneLink() {
  const store = useAppStore();
  const cancelled = useApp((state) => state.cloning?.cancelled === true);
  return (
    <button type="button" className="text-link" disabled={cancelled} onClick={() => store.getState().cancelClone()}>
      <X size={13} />
      Cancel clone
    </button>
  );
}

function RepositoryRow({
  repository,
  selected,
  onSelect,
}: {
  repository: GithubRepository;
  selected: boolean;
  onSelect: () => void;
}) {
  const updated = repository.updated_at ? new Date(repository.updated_at) : undefined;
  return (
    <button type="button" className={selected ? "repo-row selected" : "repo-row"} aria-pressed={selected} onClick={onSelect}>
      <div className="repo-row-text">
        <div className="repo-row-title">
          <strong>{repository.full_name}</strong>
          {repository.private ? <Lock size={12} /> : null}
          <span className="badge">{repository.private ? "Private" : "Public"}</span>
        </div>
        <span className="repo-row-description">{repository.description || "No repository description."}</span>
        <small className="muted">
          {repository.language || "No language detected"} ·{" "}
          {updated && !Number.isNaN(updated.getTime()) ? updated.toLocaleDateString() : ""}
        </small>
      </div>
      <ChevronRight size={14} />
    </button>
  );
}

function ItemList({
  repository,
  tab,
  onOpen,
}: {
  repository: GithubRepository;
  tab: ItemTab;
  onOpen: (item: GithubItem) => void;
}) {
  const store = useAppStore();
  const userId = useApp((state) => state.githubUser?.id);
  const items = useQuery(
    commandQuery(
      ["github-items", userId, repository.full_name, tab],
      "github_items",
      { repo: repository.full_name, kind: tab },
      ITEMS_FRESH_MS,
      Features.githubItems,
    ),
  );
  const rows = tab === "checks" ? [] : itemRows(items.data, tab);
  const runs = tab === "checks" ? workflowRuns(items.data) : [];
  const nothing = !items.isLoading && !items.isError && rows.length === 0 && runs.length === 0;
  return (
    <div className="repo-items">
      <InlineError error={items.error ?? undefined} />
      {items.isLoading ? <p className="muted">Loading from GitHub…</p> : null}
      {runs.map((run, index) => (
        <div key={run.id ?? index} className="github-item">
          <span className="badge">{run.conclusion || run.status}</span>
          <button
            type="button"
            className="text-link"
            onClick={() => {
              if (run.html_url) openLink(run.html_url, store);
            }}
          >
            {run.name}
            <ArrowUpRight size={13} />
          </button>
          <small className="muted">
            {run.head_branch} · {(run.head_sha ?? "").slice(0, 7)}
          </small>
        </div>
      ))}
      {rows.map((item) => (
        <button key={item.number} type="button" className="github-item repo-row" onClick={() => onOpen(item)}>
          {TAB_LABELS[tab].icon}
          <div className="repo-row-text">
            <strong>{item.title}</strong>
            <small className="muted">
              #{item.number} · {item.user?.login} · {item.state}
            </small>
          </div>
          <ChevronRight size={14} />
        </button>
      ))}
      {nothing ? (
        <EmptyState icon={<CircleCheck size={18} />} title={`No open ${TAB_LABELS[tab].empty}.`}>
          You’re all caught up.
        </EmptyState>
      ) : null}
    </div>
  );
}

/**
 * The item tabs and, at their end, the actions on the repository as a whole
 * (the draft pull request's button belongs there).
 */
function ItemTabs({ tab, setTab, actions }: { tab: ItemTab; setTab: (tab: ItemTab) => void; actions?: ReactNode }) {
  return (
    <div className="tabs repo-tabs">
      {(Object.keys(TAB_LABELS) as ItemTab[]).map((key) => (
        <button
          key={key}
          type="button"
          className={key === tab ? "active" : undefined}
          aria-pressed={key === tab}
          onClick={() => setTab(key)}
        >
          {TAB_LABELS[key].icon}
          {TAB_LABELS[key].label}
        </button>
      ))}
      <div className="tab-actions">{actions}</div>
    </div>
  );
}

function ItemDialog({
  item,
  tab,
  repository,
  onClose,
}: {
  item: GithubItem | undefined;
  tab: ItemTab;
  repository: GithubRepository;
  onClose: () => void;
}) {
  const store = useAppStore();
  const cannotStart = useApp((state) => state.busy || !state.workspace);
  const workOnIssue = () => {
    if (!item) return;
    const state = store.getState();
    try {
      const session = state.newSession("code");
      const task = issueTask(item, repository.full_name);
      state.updateSession(session.id, { title: task.title, messages: [{ role: "user", content: task.text }] });
      onClose();
      state.set({ page: "workspace", notice: "Issue attached to a new task. Send a message to begin the investigation." });
    } catch (error) {
      state.report(error);
    }
  };
  return (
    <Modal open={item !== undefined} onClose={onClose} wide title={item ? `#${item.number} ${item.title}` : "GitHub item"}>
      {item?.body ? <MarkdownText>{item.body}</MarkdownText> : <p className="muted">No description provided.</p>}
      <div className="button-row">
        <button
          type="button"
          className="text-link"
          onClick={() => {
            if (item?.html_url) openLink(item.html_url, store);
          }}
        >
          Open on GitHub
          <ArrowUpRight size={13} />
        </button>
        {tab === "issues" ? (
          <button type="button" className="primary-button" disabled={cannotStart} onClick={workOnIssue}>
            Work on this issue
            <ArrowRight size={14} />
          </button>
        ) : null}
      </div>
    </Modal>
  );
}

function RepositoryDetail({
  repository,
  aiTask,
  setAiTask,
  pullRequest,
  setPullRequest,
}: {
  repository: GithubRepository;
  aiTask: string;
  setAiTask: (text: string) => void;
  pullRequest: PullRequestDraft;
  setPullRequest: (draft: PullRequestDraft) => void;
}) {
  const store = useAppStore();
  const { cloning, opening, settings, credentials } = useAppPick("cloning", "opening", "settings", "credentials");
  const unsaved = useApp((state) => Object.keys(state.dirty).length > 0);
  const blocked = useSwitchBlocked();
  const [tab, setTab] = useState<ItemTab>("issues");
  const [openItem, setOpenItem] = useState<GithubItem | undefined>();
  const here = (managed: boolean) => cloning?.repo === repository.full_name && cloning.managed === managed;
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
          {here(false) ? <CancelCloneLink /> : null}
          <button
            type="button"
            className="primary-button small-button"
            disabled={anyClone || blocked}
            onClick={() => void store.getState().clone(repository.full_name, false)}
          >
            <Download size={13} />
            {here(false) ? "Cloning…" : "Clone & open"}
          </button>
        </div>
      </div>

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
            {here(true) ? "Preparing workspace…" : "Open AI workspace"}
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
          {here(true) ? <CancelCloneLink /> : null}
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

      <ItemTabs
        tab={tab}
        setTab={setTab}
        actions={<PullRequestButton repository={repository} draft={pullRequest} setDraft={setPullRequest} />}
      />
      <ItemList repository={repository} tab={tab} onOpen={setOpenItem} />
      <ItemDialog item={openItem} tab={tab} repository={repository} onClose={() => setOpenItem(undefined)} />
    </section>
  );
}

function DeviceDialog({ code, status, onClose }: { code: DeviceCode | undefined; status: string; onClose: () => void }) {
  const store = useAppStore();
  const copy = () => {
    if (!code) return;
    const state = store.getState();
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(code.user_code))
      .then(() => state.set({ notice: "Authorization code copied." }))
      .catch(state.report);
  };
  return (
    <Modal
      open={code !== undefined}
      onClose={onClose}
      title="A quick check with GitHub"
      description="Enter this code on GitHub to authorize the Quorvane App."
    >
      <button type="button" className="device-code" onClick={copy}>
        {code?.user_code}
      </button>
      <p className="muted">
        Click the code to copy it. This authorization expires in {Math.round((code?.expires_in ?? 0) / 60)} minutes.
      </p>
      <button
        type="button"
        className="primary-button"
        onClick={() => {
          if (code) openLink(code.verification_uri, store);
        }}
      >
        <ArrowUpRight size={14} />
        Open GitHub authorization
      </button>
      <p className="status-line" role="status">
        <LoaderCircle size={14} className="spin" />
        {status}
      </p>
    </Modal>
  );
}

function Introduction() {
  const store = useAppStore();
  const settings = useApp((state) => state.settings);
  const configured = settings.githubClientId !== "" && settings.githubAppSlug !== "";
  return (
    <section className="github-intro">
      <span className="github-emblem">
        <Github size={40} />
      </span>
      <h1>
        A home for your code.
        <br />
        A little help with the work.
      </h1>
      <p>
        Install the Quorvane GitHub App, choose your repositories,
        <br />
        and take your next change from idea to pull request.
      </p>
      <ol className="github-steps">
        <li>
          <span>01</span> <strong>Install the App</strong> <small>Choose an account and the repositories to authorize.</small>
        </li>
        <li>
          <span>02</span> <strong>Open a repository</strong> <small>Clone a real working copy onto your computer.</small>
        </li>
        <li>
          <span>03</span> <strong>Work on a branch</strong> <small>Review, test, and open a draft pull request.</small>
        </li>
      </ol>
      <div className="button-row">
        {configured ? (
          <button
            type="button"
            className="primary-button"
            onClick={() => openLink(installationAddress(settings.githubAppSlug), store)}
          >
            <ArrowUpRight size={14} />
            Install GitHub App
          </button>
        ) : (
          <button
            type="button"
            className="primary-button"
            onClick={() =>
              store
                .getState()
                .set({ page: "settings", notice: "Configure your registered GitHub App in the GitHub settings category." })
            }
          >
            Set up GitHub App
          </button>
        )}
        <small className="muted">Optional. Local development works without GitHub.</small>
      </div>
    </section>
  );
}

export default function RepositoriesPage() {
  const store = useAppStore();
  const queries = useQueryClient();
  const { credentials, githubUser, settings, cloning } = useAppPick("credentials", "githubUser", "settings", "cloning");
  const githubConnect = useApp((state) => state.githubConnect);
  const stored = credentials.github === true;
  const [search, setSearch] = useState("");
  const [selectedName, setSelectedName] = useState<string | undefined>();
  const [device, setDevice] = useState<DeviceCode | undefined>();
  const [status, setStatus] = useState("");
  const [connecting, setConnecting] = useState(false);
  const [sessionOnly, setSessionOnly] = useState(true);
  const [aiTask, setAiTask] = useState("");
  const [pullRequest, setPullRequest] = useState<PullRequestDraft>(EMPTY_DRAFT);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const repositories = useQuery(
    commandQuery(
      ["github-repositories", githubUser?.id, stored],
      "github_repositories",
      {},
      REPOSITORIES_FRESH_MS,
      stored,
    ),
  );
  const list = useMemo(() => (Array.isArray(repositories.data) ? repositories.data : []), [repositories.data]);
  const shown = useMemo(() => filterRepositories(list, search), [list, search]);
  const selected = list.find((repository) => repository.full_name === selectedName);

  const refetchRepositories = useCallback(
    () => queries.invalidateQueries({ queryKey: ["github-repositories"] }),
    [queries],
  );

  // A finished clone must not open over what the user is typing here.
  const drafting = isDrafting(aiTask, cloning?.task);
  useEffect(() => {
    store.getState().set({ drafting });
  }, [drafting, store]);
  useEffect(() => () => store.getState().set({ drafting: false }), [store]);

  const connect = useCallback(
    async (onlyThisSession: boolean) => {
      const state = store.getState();
      if (state.settings.githubClientId === "" || state.settings.githubAppSlug === "") {
        state.set({
          page: "settings",
          notice: "Open the GitHub settings category to configure your registered GitHub App.",
        });
        return;
      }
      setConnecting(true);
      try {
        if (state.settings.githubAuthMode !== "device") {
          setStatus("Complete sign-in in your browser. The local callback closes after connecting.");
          await CommandBridge("github_oauth_connect", { sessionOnly: onlyThisSession });
          if (mounted.current) setStatus("Connected to GitHub.");
          await store.getState().refreshModels();
          await store.getState().refreshAccount();
          await refetchRepositories();
        } else {
          const code = await CommandBridge("github_device_start", { sessionOnly: onlyThisSession });
          if (!mounted.current) return;
          setDevice(code);
          setStatus("Waiting for GitHub authorization");
          openLink(code.verification_uri, store);
        }
      } catch (error) {
        store.getState().report(error);
      } finally {
        if (mounted.current) setConnecting(false);
      }
    },
    [store, refetchRepositories],
  );

  // A sign-in the sign-in screen handed over, with the choice made there.
  useEffect(() => {
    if (!githubConnect) return;
    const flag = githubConnect.sessionOnly;
    store.getState().set({ githubConnect: undefined });
    void Promise.resolve().then(() => {
      setSessionOnly(flag);
      return connect(flag);
    });
  }, [githubConnect, connect, store]);

  // The device flow's polling, for as long as its code is held and the page shown.
  useEffect(() => {
    if (!device) return;
    let live = true;
    let seconds = devicePollSeconds(device);
    let timer: ReturnType<typeof setTimeout>;
    const poll = async () => {
      try {
        const answer = await CommandBridge("github_device_poll");
        if (!live) return;
        const text = typeof answer?.status === "string" ? answer.status : "";
        setStatus(text.replaceAll("_", " "));
        if (text === "connected") {
          setDevice(undefined);
          const state = store.getState();
          await state.refreshModels();
          await store.getState().refreshAccount();
          await refetchRepositories();
          return;
        }
        if (text === "expired_token" || text === "access_denied") {
          setDevice(undefined);
          return;
        }
        // GitHub asks for a longer pause and keeps to it from then on.
        if (text === "slow_down") seconds += DEVICE_SLOW_DOWN_S;
        timer = setTimeout(() => void poll(), seconds * 1000);
      } catch (error) {
        if (!live) return;
        store.getState().report(error);
        setDevice(undefined);
      }
    };
    timer = setTimeout(() => void poll(), seconds * 1000);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [device, store, refetchRepositories]);

  const installation = installationAddress(settings.githubAppSlug);
  const otherClone = cloning && cloning.repo !== selected?.full_name ? cloning : undefined;

  return (
    <div className="page repositories-page">
      <PageTitle
        eyebrow="GitHub"
        title="Your repositories. Ready to work."
        description="An idea on your machine. A branch on GitHub. You decide when it ships."
        action={
          stored ? (
            <button
              type="button"
              className="secondary-button"
              disabled={repositories.isFetching}
              onClick={() => void repositories.refetch()}
            >
              <RefreshCw size={14} className={repositories.isFetching ? "spin" : undefined} />
              Refresh
            </button>
          ) : (
            <button
              type="button"
              className="primary-button"
              disabled={connecting}
              onClick={() => void connect(sessionOnly)}
            >
              <Github size={14} />
              {connecting ? "Connecting…" : "Connect GitHub"}
            </button>
          )
        }
      />
      {stored ? null : (
        <label className="login-check">
          <input type="checkbox" checked={sessionOnly} onChange={(event) => setSessionOnly(event.target.checked)} />
          <span>Keep GitHub credentials for this session only</span>
        </label>
      )}
      {connecting ? (
        <button
          type="button"
          className="text-link"
          onClick={() => CommandBridge("github_oauth_cancel").catch(store.getState().report)}
        >
          <X size={13} />
          Cancel sign-in
        </button>
      ) : null}
      {status && !device ? <p className="muted small-status">{status}</p> : null}
      {otherClone ? (
        <p className="status-line">
          <RefreshCw size={13} className="spin" />
          Cloning {otherClone.repo}…
          <CancelCloneLink />
        </p>
      ) : null}

      {stored ? (
        <>
          <div className="repo-credentials">
            <Github size={14} />
            <span>GitHub credentials stored securely</span>
            <button type="button" className="text-link" onClick={() => openLink(installation, store)}>
              Manage installation
              <ArrowUpRight size={13} />
            </button>
          </div>
          <InlineError error={repositories.error ?? undefined} />
          <div className="repo-layout">
            <div className="repo-browser">
              <label className="repo-search">
                <Search size={14} />
                <input
                  aria-label="Search repositories"
                  placeholder="Find a repository…"
                  value={search}
                  onChange={(event) => setSearch(event.target.value)}
                />
              </label>
              {repositories.isLoading ? <p className="muted">Reading authorized repositories…</p> : null}
              {!repositories.isLoading && list.length > 0 && shown.length === 0 ? (
                <EmptyState icon={<SearchX size={18} />} title="No repository matches.">
                  Try another name, or authorize more repositories on GitHub.
                </EmptyState>
              ) : null}
              {shown.map((repository) => (
                <RepositoryRow
                  key={repository.full_name}
                  repository={repository}
                  selected={repository.full_name === selected?.full_name}
                  onSelect={() => setSelectedName(repository.full_name)}
                />
              ))}
              {!repositories.isLoading && !repositories.isError && list.length === 0 ? (
                <EmptyState
                  icon={<Lock size={18} />}
                  title="Choose what Quorvane can access."
                  action={
                    <button type="button" className="secondary-button" onClick={() => openLink(installation, store)}>
                      <ArrowUpRight size={14} />
                      Manage installation
                    </button>
                  }
                >
                  Install the GitHub App on at least one repository, then refresh.
                </EmptyState>
              ) : null}
            </div>
            {selected ? (
              <RepositoryDetail
                key={selected.full_name}
                repository={selected}
                aiTask={aiTask}
                setAiTask={setAiTask}
                pullRequest={pullRequest}
                setPullRequest={setPullRequest}
              />
            ) : (
              <EmptyState icon={<Github size={18} />} title="Pick a repository.">
                Only repositories authorized through your App installation appear here.
              </EmptyState>
            )}
          </div>
        </>
      ) : (
        <Introduction />
      )}

      <DeviceDialog code={device} status={status} onClose={() => setDevice(undefined)} />
    </div>
  );
}
