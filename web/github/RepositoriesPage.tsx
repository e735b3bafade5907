// The repositories page: connects GitHub (browser or device sign-in), lists
// the repositories the App installation reaches, shows a repository's open
// issues, pull requests and checks, and starts the ways of working on one: a
// picked clone, an AI workspace on a task branch, a cloud workspace, or a
// task made from an issue.

import "./github.css";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowUpRight, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useReducer } from "react";
import { CommandBridge } from "../core/bridge";
import { installationAddress } from "../core/github";
import { Github } from "../kit/icons";
import { EmptyState, InlineError, openLink, PageTitle } from "../kit/kit";
import { commandQuery } from "../kit/query";
import { useAppPick, useAppStore } from "../kit/useApp";
import { DeviceDialog } from "./DeviceDialog";
import { Introduction } from "./Introduction";
import { flowDrafting, INITIAL_FLOW, pageFlow, type PageAction, type PageFlow } from "./page-flow";
import { filterRepositories, REPOSITORIES_FRESH_MS } from "./repositories";
import { RepositoryBrowser } from "./RepositoryBrowser";
import { CancelCloneLink, RepositoryDetail } from "./RepositoryDetail";
import { useSignIn } from "./useSignIn";

/** The sign-in's choice of where credentials are kept, its cancel while it runs, and its last word. */
function SignInStatus({ stored, flow, dispatch }: { stored: boolean; flow: PageFlow; dispatch: (action: PageAction) => void }) {
  const store = useAppStore();
  return (
    <>
      {stored ? null : (
        <label className="login-check">
          <input
            type="checkbox"
            checked={flow.sessionOnly}
            onChange={(event) => dispatch({ type: "sessionOnly", value: event.target.checked })}
          />
          <span>Keep GitHub credentials for this session only</span>
        </label>
      )}
      {flow.signIn === "connecting" ? (
        <button
          type="button"
          className="text-link"
          onClick={() => CommandBridge("github_oauth_cancel").catch(store.getState().report)}
        >
          <X size={13} />
          Cancel sign-in
        </button>
      ) : null}
      {flow.status && !flow.code ? <p className="muted small-status">{flow.status}</p> : null}
    </>
  );
}

export default function RepositoriesPage() {
  const store = useAppStore();
  const queries = useQueryClient();
  const { credentials, githubUser, settings, cloning } = useAppPick("credentials", "githubUser", "settings", "cloning");
  const stored = credentials.github === true;
  const [flow, dispatch] = useReducer(pageFlow, INITIAL_FLOW);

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
  const shown = useMemo(() => filterRepositories(list, flow.search), [list, flow.search]);
  const selected = list.find((repository) => repository.full_name === flow.selected);

  const refetchRepositories = useCallback(
    () => queries.invalidateQueries({ queryKey: ["github-repositories"] }),
    [queries],
  );
  const connect = useSignIn(flow.code, dispatch, refetchRepositories);

  // A finished clone must not open over what the user is typing here.
  const drafting = flowDrafting(flow, cloning?.task, selected !== undefined);
  useEffect(() => {
    store.getState().set({ drafting });
  }, [drafting, store]);
  useEffect(() => () => store.getState().set({ drafting: false }), [store]);

  const connecting = flow.signIn === "connecting";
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
              onClick={() => void connect(flow.sessionOnly)}
            >
              <Github size={14} />
              {connecting ? "Connecting…" : "Connect GitHub"}
            </button>
          )
        }
      />
      <SignInStatus stored={stored} flow={flow} dispatch={dispatch} />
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
            <RepositoryBrowser
              list={list}
              shown={shown}
              loading={repositories.isLoading}
              failed={repositories.isError}
              search={flow.search}
              selected={selected?.full_name}
              installation={installation}
              dispatch={dispatch}
            />
            {selected ? (
              <RepositoryDetail key={selected.full_name} repository={selected} flow={flow} dispatch={dispatch} />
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

      <DeviceDialog code={flow.code} status={flow.status} onClose={() => dispatch({ type: "end" })} />
    </div>
  );
}
