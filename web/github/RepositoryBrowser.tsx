// The repository column: the search and the repositories the App
// installation reaches, each a row that selects it.

import { ArrowUpRight, ChevronRight, Lock, Search, SearchX } from "lucide-react";
import { EmptyState, openLink } from "../kit/kit";
import { useAppStore } from "../kit/useApp";
import type { PageAction } from "./page-flow";
import type { GithubRepository } from "./repositories";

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

export function RepositoryBrowser({
  list,
  shown,
  loading,
  failed,
  search,
  selected,
  installation,
  dispatch,
}: {
  list: readonly GithubRepository[];
  shown: readonly GithubRepository[];
  loading: boolean;
  failed: boolean;
  search: string;
  selected: string | undefined;
  installation: string;
  dispatch: (action: PageAction) => void;
}) {
  const store = useAppStore();
  return (
    <div className="repo-browser">
      <label className="repo-search">
        <Search size={14} />
        <input
          aria-label="Search repositories"
          placeholder="Find a repository…"
          value={search}
          onChange={(event) => dispatch({ type: "search", text: event.target.value })}
        />
      </label>
      {loading ? <p className="muted">Reading authorized repositories…</p> : null}
      {!loading && list.length > 0 && shown.length === 0 ? (
        <EmptyState icon={<SearchX size={18} />} title="No repository matches.">
          Try another name, or authorize more repositories on GitHub.
        </EmptyState>
      ) : null}
      {shown.map((repository) => (
        <RepositoryRow
          key={repository.full_name}
          repository={repository}
          selected={repository.full_name === selected}
          onSelect={() => dispatch({ type: "select", name: repository.full_name })}
        />
      ))}
      {!loading && !failed && list.length === 0 ? (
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
  );
}
