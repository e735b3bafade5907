// A repository's items: the tabs of its open issues, its open pull requests
// and its recent workflow runs, the list of the chosen tab, and the dialog
// of one item, from which an issue becomes a task.

import { useQuery } from "@tanstack/react-query";
import { ArrowRight, ArrowUpRight, ChevronRight, CircleCheck, CircleDot, GitPullRequest, Workflow } from "lucide-react";
import type { ReactNode } from "react";
import { Features } from "../core/bridge";
import { EmptyState, InlineError, Modal, openLink } from "../kit/kit";
import { MarkdownText } from "../kit/MarkdownText";
import { commandQuery } from "../kit/query";
import { useApp, useAppStore } from "../kit/useApp";
import { issueTask, itemRows, ITEMS_FRESH_MS, workflowRuns, type GithubItem, type GithubRepository, type ItemTab } from "./repositories";

const TAB_LABELS: Record<ItemTab, { label: string; empty: string; icon: ReactNode }> = {
  issues: { label: "Issues", empty: "issues", icon: <CircleDot size={14} /> },
  pulls: { label: "Pull requests", empty: "pull requests", icon: <GitPullRequest size={14} /> },
  checks: { label: "Checks", empty: "checks", icon: <Workflow size={14} /> },
};

export function ItemList({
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
export function ItemTabs({ tab, setTab, actions }: { tab: ItemTab; setTab: (tab: ItemTab) => void; actions?: ReactNode }) {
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

export function ItemDialog({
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
