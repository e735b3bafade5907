// The explorer column: the workspace's name, find in files and the folder
// tree, each level listed when it is shown and again on every refresh.

import { ChevronDown, ChevronRight, File, FilePlus, Folder, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { ToolGateway } from "../agent/gateway";
import { CommandBridge } from "../core/bridge";
import { workspaceLabel } from "../core/platform";
import type { AppStoreApi } from "../core/store";
import { useApp, useAppStore } from "../kit/useApp";
import type { DirEntry, SearchHit } from "./records";

function openReported(store: AppStoreApi, path: string): void {
  store
    .getState()
    .openFile(path)
    .catch((error: unknown) => store.getState().report(error));
}

export interface FileTreeProps {
  path: string;
  depth: number;
  refresh: number;
}

export function FileTree({ path, depth, refresh }: FileTreeProps) {
  const store = useAppStore();
  const workspace = useApp((state) => state.workspace);
  const activeFile = useApp((state) => state.activeFile);
  const dirty = useApp((state) => state.dirty);
  const [entries, setEntries] = useState<DirEntry[] | undefined>(undefined);
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set());

  useEffect(() => {
    let live = true;
    CommandBridge("directory_list", { path }).then(
      (answer) => {
        // The rows go in at once, before the browser draws the page without them.
        if (live) flushSync(() => setEntries(Array.isArray(answer) ? answer : []));
      },
      (error: unknown) => {
        if (live) store.getState().report(error);
      },
    );
    return () => {
      live = false;
    };
  }, [path, workspace, refresh, store]);

  const toggle = (folder: string) => {
    const next = new Set(open);
    if (next.has(folder)) next.delete(folder);
    else next.add(folder);
    setOpen(next);
  };

  if (!entries) return null;
  if (entries.length === 0 && depth === 0) return <div className="file-tree-empty">This folder is empty.</div>;
  return (
    <div className="file-tree" role={depth === 0 ? "tree" : "group"}>
      {entries.map((entry) => {
        const expanded = entry.directory && open.has(entry.path);
        const unsaved = Object.prototype.hasOwnProperty.call(dirty, entry.path);
        return (
          <div key={entry.path}>
            <button
              type="button"
              className={!entry.directory && activeFile === entry.path ? "tree-row selected" : "tree-row"}
              style={{ paddingLeft: 12 + depth * 14 }}
              title={entry.path}
              aria-expanded={entry.directory ? expanded : undefined}
              onClick={() => (entry.directory ? toggle(entry.path) : openReported(store, entry.path))}
            >
              {entry.directory ? (
                expanded ? (
                  <ChevronDown size={12} />
                ) : (
                  <ChevronRight size={12} />
                )
              ) : (
                <span className="tree-spacer" />
              )}
              {entry.directory ? <Folder size={13} /> : <File size={13} />}
              <span className="tree-name">{entry.name}</span>
              {unsaved ? <span className="dirty-dot" aria-label="Unsaved changes" /> : null}
            </button>
            {expanded ? <FileTree path={entry.path} depth={depth + 1} refresh={refresh} /> : null}
          </div>
        );
      })}
    </div>
  );
}

interface SearchState {
  query: string;
  hits: SearchHit[];
  // Set when the search stopped before it read every file it could search.
  partial?: { scanned: number; total: number };
}

// A local folder answers the hits; a cloud workspace answers them with how
// far it got, since it fetches only so many files from GitHub in one search.
interface CloudSearchAnswer {
  results: SearchHit[];
  scanned: number;
  total: number;
  incomplete: boolean;
}

function searchState(query: string, answer: SearchHit[] | CloudSearchAnswer | null): SearchState {
  if (Array.isArray(answer)) return { query, hits: answer };
  if (!answer || typeof answer !== "object") return { query, hits: [] };
  const hits = Array.isArray(answer.results) ? answer.results : [];
  return answer.incomplete === true ? { query, hits, partial: { scanned: answer.scanned, total: answer.total } } : { query, hits };
}

function partialText({ scanned, total }: { scanned: number; total: number }): string {
  return `Searched ${scanned} of ${total} files: results can be incomplete. Open specific files to be sure.`;
}

export interface FileExplorerProps {
  refresh: number;
  onRefresh(): void;
  onNewFile(): void;
  // What sits below the tree, chosen by the page for the kind of workspace:
  // the source control buttons of a local folder, the cloud review of a
  // repository on GitHub.
  footer?: ReactNode;
}

// A new workspace starts with its own explorer: an empty search, every folder
// closed, and the answer to a search of the old one dropped with the old one.
export function FileExplorer(props: FileExplorerProps) {
  const workspace = useApp((state) => state.workspace);
  return <WorkspaceExplorer key={workspace ?? ""} workspace={workspace} {...props} />;
}

function WorkspaceExplorer({
  workspace,
  refresh,
  onRefresh,
  onNewFile,
  footer,
}: FileExplorerProps & { workspace?: string }) {
  const store = useAppStore();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<SearchState | undefined>(undefined);
  // Only the answer to the latest search is shown, and none once the
  // explorer is gone.
  const searchRun = useRef(0);
  useEffect(() => {
    const runs = searchRun;
    return () => {
      runs.current += 1;
    };
  }, []);

  const search = async (event: FormEvent) => {
    event.preventDefault();
    const run = ++searchRun.current;
    if (query.trim() === "") {
      setResults(undefined);
      return;
    }
    const asked = query;
    try {
      const answer = await ToolGateway<SearchHit[] | CloudSearchAnswer | null>(store, "search_codebase", { query: asked });
      if (run === searchRun.current) setResults(searchState(asked, answer));
    } catch (error) {
      if (run === searchRun.current) store.getState().report(error);
    }
  };

  const changeQuery = (text: string) => {
    setQuery(text);
    if (text === "") {
      searchRun.current += 1;
      setResults(undefined);
    }
  };

  return (
    <aside className="file-explorer">
      <div className="panel-heading">
        <span>Explorer</span>
        <span className="panel-heading-actions">
          <button type="button" className="icon-button" title="New file" aria-label="New file" onClick={onNewFile}>
            <FilePlus size={14} />
          </button>
          <button type="button" className="icon-button" title="Refresh files" aria-label="Refresh files" onClick={onRefresh}>
            <RefreshCw size={14} />
          </button>
        </span>
      </div>
      <div className="explorer-root" title={workspace}>
        {workspaceLabel(workspace)}
      </div>
      <form className="file-search" role="search" onSubmit={search}>
        <input
          type="search"
          aria-label="Search workspace"
          placeholder="Find in files…"
          value={query}
          onChange={(event) => changeQuery(event.target.value)}
        />
      </form>
      {results ? (
        <div className="file-tree search-results">
          {results.partial ? (
            <div className="file-tree-empty" role="status">
              {partialText(results.partial)}
            </div>
          ) : null}
          {results.hits.length === 0 ? (
            <div className="file-tree-empty">No matches for “{results.query}”.</div>
          ) : (
            results.hits.map((hit, index) => (
              <button
                type="button"
                key={`${hit.path}:${hit.line}:${index}`}
                className="search-result"
                title={hit.path}
                onClick={() => openReported(store, hit.path)}
              >
                <span className="search-result-place">
                  {hit.path}:<strong>{hit.line}</strong>
                </span>
                <span className="search-result-text">{hit.text}</span>
              </button>
            ))
          )}
        </div>
      ) : (
        <FileTree path="." depth={0} refresh={refresh} />
      )}
      {footer}
    </aside>
  );
}
