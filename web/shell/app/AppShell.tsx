// The root of the front end: starts the store, applies the theme, owns the
// window's shortcuts and lays out the title bar, sidebar, header, clone
// banners, the page area, the status bar, the dialogs and the toasts.

import {
  ArrowRight,
  ChartColumn,
  ChevronRight,
  CircleAlert,
  Cloud,
  FolderOpen,
  GitBranch,
  HardDrive,
  History,
  Info,
  KeyRound,
  LockKeyhole,
  Moon,
  PanelLeftClose,
  PanelLeftOpen,
  Plus,
  Search,
  Settings2,
  Square,
  Sun,
  X,
} from "lucide-react";
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { version } from "../../package.json";
import { ApprovalDialog } from "../../agent/ApprovalDialog";
import { stopAll } from "../../agent/stop";
import { AccountMenu } from "../../github/AccountMenu";
import { CommandPalette } from "./CommandPalette";
import { HomePage } from "./HomePage";
import { Github } from "../kit/icons";
import { BrandMark } from "../kit/kit";
import { DRAG_REGION_ATTRIBUTE } from "../core/native";
import { navItems, pageLabel } from "./navigation";
import { shortcutLabel, workspaceLabel } from "../core/platform";
import { handleShortcutKey } from "./shortcuts";
import { AppStore, isCloudWorkspace, type AppState } from "../core/store";
import { followTheme } from "../kit/theme";

const WorkspacePage = lazy(() => import("../../workspace/WorkspacePage"));
const ConversationView = lazy(() => import("../../workspace/ConversationView"));
const AgentsPage = lazy(() => import("../../workspace/AgentsPage"));
const ModelsPage = lazy(() => import("../../models/ModelsPage"));
const RepositoriesPage = lazy(() => import("../../github/RepositoriesPage"));
const SettingsPage = lazy(() => import("../../settings/SettingsPage"));
const UsagePage = lazy(() => import("../../settings/UsagePage"));
const Onboarding = lazy(() => import("../../settings/Onboarding"));
const SignInScreen = lazy(() => import("../../github/SignInScreen"));

const RECENT_SESSIONS = 5;
const WORKBENCH_LOADING = "Opening your workbench…";

function PageContent({ state }: { state: AppState }) {
  const { page, workspace, sessions, sessionId } = state;
  switch (page) {
    case "workspace": {
      if (workspace) return <WorkspacePage />;
      const current = sessions.find((session) => session.id === sessionId);
      return current && current.messages.length > 0 ? <ConversationView /> : <HomePage />;
    }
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

function PageArea({ state }: { state: AppState }) {
  if (!state.ready) return <div className="loading-state">{WORKBENCH_LOADING}</div>;
  if (state.opening && !state.workspace && state.page === "workspace") {
    return (
      <div className="loading-state" role="status">
        Opening your repository…
      </div>
    );
  }
  return <PageContent state={state} />;
}

// The sidebar's buttons carry their label as their name: the compact rail
// hides the texts and key-caps and shows only the icons.
function Sidebar({ state, visible }: { state: AppState; visible: boolean }) {
  const { page, sessions, sessionId, credentials, resolvedTheme, set, report } = state;
  const providers = (credentials.openrouter === true ? 1 : 0) + (credentials.nvidia === true ? 1 : 0);
  const dark = resolvedTheme === "dark";
  const recent = sessions.slice(0, RECENT_SESSIONS);
  return (
    <aside className="sidebar" aria-hidden={visible ? undefined : true} inert={!visible}>
      <button
        type="button"
        className="new-session"
        aria-label="New session"
        onClick={() => {
          try {
            state.newSession("code");
          } catch (error) {
            report(error);
          }
        }}
      >
        <Plus size={16} />
        <span>New session</span>
        <kbd>{shortcutLabel("N")}</kbd>
      </button>
      <div className="nav-section-label">Workbench</div>
      <nav aria-label="Main navigation">
        {navItems.map((item) => {
          const Icon = item.icon;
          const active = page === item.id;
          return (
            <button
              key={item.id}
              type="button"
              className={active ? "active" : undefined}
              aria-current={active ? "page" : undefined}
              aria-label={item.label}
              title={shortcutLabel(item.key)}
              onClick={() => set({ page: item.id })}
            >
              <Icon size={16} />
              <span>{item.label}</span>
              <kbd>{item.key}</kbd>
            </button>
          );
        })}
      </nav>
      <div className="sidebar-divider" />
      <button
        type="button"
        className={page === "history" ? "sidebar-history active" : "sidebar-history"}
        onClick={() => set({ page: "history" })}
      >
        <History size={16} />
        <span>Recent sessions</span>
        <ChevronRight size={14} />
      </button>
      <div className="recent-sessions">
        {recent.length === 0 ? (
          <p>Your next idea starts here.</p>
        ) : (
          recent.map((session) => (
            <button
              key={session.id}
              type="button"
              title={session.title}
              className={session.id === sessionId ? "selected" : undefined}
              onClick={() => set({ sessionId: session.id, page: session.kind === "chat" ? "chat" : "workspace" })}
            >
              <span className={session.status === "running" ? "session-dot running" : "session-dot"} />
              <span>{session.title}</span>
            </button>
          ))
        )}
      </div>
      <div className="sidebar-bottom">
        <AccountMenu />
        <button
          type="button"
          className={page === "usage" ? "active" : undefined}
          aria-current={page === "usage" ? "page" : undefined}
          aria-label="Usage"
          onClick={() => set({ page: "usage" })}
        >
          <ChartColumn size={16} />
          <span>Usage</span>
        </button>
        <button
          type="button"
          className={page === "settings" ? "active" : undefined}
          aria-current={page === "settings" ? "page" : undefined}
          aria-label="Settings"
          onClick={() => set({ page: "settings" })}
        >
          <Settings2 size={16} />
          <span>Settings</span>
          <kbd>{shortcutLabel(",")}</kbd>
        </button>
        <div className="provider-foot">
          <span className="provider-symbol">
            <KeyRound size={14} />
          </span>
          <div>
            <strong>Your workbench</strong>
            <small>
              {providers} {providers === 1 ? "provider" : "providers"} connected
            </small>
          </div>
          <button
            type="button"
            className="icon-button"
            aria-label="Toggle color theme"
            title={dark ? "Switch to light" : "Switch to dark"}
            onClick={() => {
              AppStore.getState()
                .saveSettings({ theme: dark ? "light" : "dark" })
                .catch(report);
            }}
          >
            {dark ? <Sun size={14} /> : <Moon size={14} />}
          </button>
        </div>
      </div>
    </aside>
  );
}

function StatusBar({ state }: { state: AppState }) {
  const { settings, cloud, workspace, busy, set } = state;
  const inCloud = cloud !== undefined && isCloudWorkspace(workspace);
  return (
    <footer className="statusbar">
      <div>
        <LockKeyhole size={11} />
        <button type="button" onClick={() => set({ page: "settings" })}>
          {settings.freeOnly ? "Free-only lock enabled" : "Model catalog unlocked"}
        </button>
        <span className="status-divider" />
        {inCloud ? (
          <>
            <Cloud size={11} />
            <span>
              Cloud · {cloud.repo} · {cloud.branch} · {cloud.staged.length} staged
            </span>
          </>
        ) : workspace ? (
          <>
            <GitBranch size={11} />
            <span>{workspaceLabel(workspace)}</span>
          </>
        ) : (
          <span>No project open</span>
        )}
      </div>
      <div>
        {busy ? (
          <>
            <span className="running-dot" />
            <span>Working</span>
            <button type="button" onClick={() => stopAll()}>
              <Square size={9} />
              Stop
            </button>
          </>
        ) : (
          <span>On your computer</span>
        )}
      </div>
    </footer>
  );
}

function Toasts({ error, notice, set }: Pick<AppState, "error" | "notice" | "set">) {
  // The region stays reachable while a dialog holds the rest of the page
  // inert: it takes pointer events and is left out of the dialog's hiding.
  return (
    <div className="toast-region" data-radix-aria-hidden-exclude="" style={{ pointerEvents: "auto" }}>
      {error ? (
        <div className="toast error-toast" role="alert">
          <CircleAlert size={15} />
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label="Dismiss error" onClick={() => set({ error: undefined })}>
            <X size={15} />
          </button>
        </div>
      ) : null}
      {notice ? (
        <div className="toast" role="status">
          <Info size={15} />
          <span>{notice}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="Dismiss notification"
            onClick={() => set({ notice: undefined })}
          >
            <X size={15} />
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function AppShell() {
  const state = AppStore();
  const [sidebarVisible, setSidebarVisible] = useState(true);
  const started = useRef(false);
  const theme = state.settings.theme;

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void AppStore.getState().init();
  }, []);

  useEffect(() => followTheme(theme, AppStore), [theme]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => handleShortcutKey(event, { store: AppStore, stopAll: () => stopAll() });
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  if (state.ready && state.loginOpen) {
    return (
      <Suspense fallback={<div className="loading-state">Opening sign-in…</div>}>
        <SignInScreen />
      </Suspense>
    );
  }

  const { workspace, page, cloned, opening, set, report } = state;
  const inCloud = isCloudWorkspace(workspace);
  const workspaceOpen = page === "workspace" && Boolean(workspace);
  const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" };

  return (
    <>
      <div className="app-shell">
        <div className="titlebar" {...dragRegion}>
          <div className="titlebar-brand">
            <BrandMark size={20} />
            <span>quorvane</span>
            <span className="version">{version}</span>
          </div>
          <div className="titlebar-caption">Your code. Your models. Your keys.</div>
          <div className="titlebar-right">
            {inCloud ? <Cloud size={12} /> : <HardDrive size={12} />}
            <span>{inCloud ? "Cloud workspace" : "Local first"}</span>
          </div>
        </div>
        <div className={sidebarVisible ? "app-body" : "app-body sidebar-hidden"}>
          <Sidebar state={state} visible={sidebarVisible} />
          <main className="main-area">
            <header className="main-header">
              <div className="breadcrumbs">
                <button
                  type="button"
                  className="icon-button sidebar-toggle"
                  aria-label="Toggle sidebar"
                  aria-expanded={sidebarVisible}
                  title={sidebarVisible ? "Hide sidebar" : "Show sidebar"}
                  onClick={() => setSidebarVisible(!sidebarVisible)}
                >
                  {sidebarVisible ? <PanelLeftClose size={16} /> : <PanelLeftOpen size={16} />}
                </button>
                <span className="workspace-name">{workspaceLabel(workspace) ?? "Personal workspace"}</span>
                <span className="breadcrumb-slash">/</span>
                <strong>{pageLabel(page)}</strong>
              </div>
              <div className="header-actions">
                <button
                  type="button"
                  className="search-command"
                  aria-label="Find anything"
                  onClick={() => set({ commandPalette: true })}
                >
                  <Search size={14} />
                  <span>Find anything</span>
                  <kbd>{shortcutLabel("K")}</kbd>
                </button>
                <span className="header-separator" />
                <button
                  type="button"
                  className="icon-button"
                  title="Open project"
                  aria-label="Open project"
                  onClick={() => {
                    state.openWorkspace().catch(report);
                  }}
                >
                  <FolderOpen size={16} />
                </button>
              </div>
            </header>
            {cloned.map((entry) => (
              <div key={entry.path} className="clone-ready" role="status" title={entry.path}>
                <Github size={14} />
                <span>
                  <strong>{entry.repo}</strong> is cloned and ready. It opens when you choose, so that your work here is
                  not interrupted.
                </span>
                <button
                  type="button"
                  className="secondary-button small-button"
                  aria-label={`Open ${entry.repo}`}
                  onClick={() => {
                    state.openClone(entry).catch(report);
                  }}
                >
                  Open
                  <ArrowRight size={13} />
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={`Dismiss ${entry.repo}`}
                  title="Dismiss"
                  onClick={() => set({ cloned: AppStore.getState().cloned.filter((clone) => clone.path !== entry.path) })}
                >
                  <X size={14} />
                </button>
              </div>
            ))}
            <div
              className={workspaceOpen ? "main-content workspace-content" : "main-content"}
              inert={opening && Boolean(workspace)}
              aria-busy={opening}
            >
              <Suspense fallback={<div className="loading-state">{WORKBENCH_LOADING}</div>}>
                <PageArea state={state} />
              </Suspense>
            </div>
          </main>
        </div>
        <StatusBar state={state} />
      </div>
      <CommandPalette />
      <ApprovalDialog />
      {state.onboardingOpen ? (
        <Suspense fallback={null}>
          <Onboarding />
        </Suspense>
      ) : null}
      <Toasts error={state.error} notice={state.notice} set={set} />
    </>
  );
}
