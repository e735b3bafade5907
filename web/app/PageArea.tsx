// The page the store's `page` names. Pages load on first use: each is its
// own chunk with its own style sheet.

import { lazy, useEffect } from "react";
import type { CloudPanel, CloudPanelProps } from "../workspace/CloudPanel";
import { preloaded } from "../kit/preloaded";
import type { WorkspacePageProps } from "../workspace/WorkspacePage";
import { useApp } from "../kit/useApp";
import { HomePage } from "./HomePage";

const workspacePage = preloaded<WorkspacePageProps>(() => import("../workspace/WorkspacePage"));
const WorkspacePage = workspacePage.Component;
const loadCloudPieces = () => import("../cloud/ReviewPanel");
const TerminalPanel = lazy(() => import("../terminal/TerminalPanel"));
// The cloud pieces load with the first cloud workspace or the repositories
// page it is opened from, not with the page.
const cloudNotice = preloaded<CloudPanelProps>(() => loadCloudPieces().then((module) => ({ default: module.CloudNotice })));
const cloudExplorer = preloaded<CloudPanelProps>(() => loadCloudPieces().then((module) => ({ default: module.CloudExplorer })));
const cloudPanel: CloudPanel = { Notice: cloudNotice.Component, Explorer: cloudExplorer.Component };
const ConversationView = lazy(() => import("../workspace/ConversationView"));
const AgentsPage = lazy(() => import("../workspace/AgentsPage"));
const ModelsPage = lazy(() => import("../models/ModelsPage"));
const RepositoriesPage = lazy(() => import("../github/RepositoriesPage"));
const SettingsPage = lazy(() => import("./SettingsRoute"));
const UsagePage = lazy(() => import("../settings/UsagePage"));

export const WORKBENCH_LOADING = "Opening your workbench…";

function PageContent() {
  const page = useApp((state) => state.page);
  const workspaceOpen = useApp((state) => Boolean(state.workspace));
  const currentHasMessages = useApp(
    (state) => (state.sessions.find((session) => session.id === state.sessionId)?.messages.length ?? 0) > 0,
  );
  switch (page) {
    case "workspace":
      if (workspaceOpen) return <WorkspacePage terminalPanel={<TerminalPanel />} cloudPanel={cloudPanel} />;
      return currentHasMessages ? <ConversationView /> : <HomePage />;
    case "chat":
      return <ConversationView />;
    case "models":
      return <ModelsPage />;
    case "agents":
      return <AgentsPage />;
    case "repositories":
      return <RepositoriesPage />;
    case "settings":
      return <SettingsPage />;
    case "usage":
      return <UsagePage />;
    default:
      return <ConversationView history />;
  }
}

export function PageArea() {
  const ready = useApp((state) => state.ready);
  const page = useApp((state) => state.page);
  const openingRepository = useApp((state) => state.opening && !state.workspace && state.page === "workspace");
  // A repository is opened from the repositories page: the workspace page's
  // chunks load while that page is shown, not after the click that opens one.
  useEffect(() => {
    if (page !== "repositories") return;
    void workspacePage.load();
    void cloudNotice.load();
    void cloudExplorer.load();
  }, [page]);
  if (!ready) return <div className="loading-state">{WORKBENCH_LOADING}</div>;
  if (openingRepository) {
    return (
      <div className="loading-state" role="status">
        Opening your repository…
      </div>
    );
  }
  return <PageContent />;
}
