// The root of the front end: starts the store, applies the theme, owns the
// window's shortcuts and lays out the title bar, sidebar, header, clone
// banners, the page area, the status bar, the dialogs and the toasts.

import "./app.css";
import { Cloud, FolderOpen, HardDrive, PanelLeftClose, PanelLeftOpen, Search } from "lucide-react";
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { ApprovalDialog } from "../agent/ApprovalDialog";
import { stopAll } from "../agent/stop";
import { DRAG_REGION_ATTRIBUTE } from "../core/native";
import { shortcutLabel, workspaceLabel } from "../core/platform";
import { isCloudWorkspace } from "../core/state";
import { APP_VERSION } from "../core/version";
import { BrandMark } from "../kit/kit";
import { followTheme } from "../kit/theme";
import { useApp, useAppStore } from "../kit/useApp";
import { runAction } from "./actions";
import { CloneBanners } from "./CloneBanners";
import { CommandPalette } from "./CommandPalette";
import { pageLabel } from "./navigation";
import { PageArea, WORKBENCH_LOADING } from "./PageArea";
import { handleShortcutKey } from "./shortcuts";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { Toasts } from "./Toasts";

const Onboarding = lazy(() => import("../settings/Onboarding"));
const SignInScreen = lazy(() => import("../github/SignInScreen"));

function TitleBar() {
  const inCloud = useApp((state) => isCloudWorkspace(state.workspace));
  const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" };
  return (
    <div className="titlebar" {...dragRegion}>
      <div className="titlebar-brand">
        <BrandMark size={20} />
        <span>quorvane</span>
        <span className="version">{APP_VERSION}</span>
      </div>
      <div className="titlebar-caption">Your code. Your models. Your keys.</div>
      <div className="titlebar-right">
        {inCloud ? <Cloud size={12} /> : <HardDrive size={12} />}
        <span>{inCloud ? "Cloud workspace" : "Local first"}</span>
      </div>
    </div>
  );
}

function MainHeader({ sidebarVisible, toggleSidebar }: { sidebarVisible: boolean; toggleSidebar(): void }) {
  const store = useAppStore();
  const workspace = useApp((state) => state.workspace);
  const page = useApp((state) => state.page);
  return (
    <header className="main-header">
      <div className="breadcrumbs">
        <button
          type="button"
          className="icon-button sidebar-toggle"
          aria-label="Toggle sidebar"
          aria-expanded={sidebarVisible}
          title={sidebarVisible ? "Hide sidebar" : "Show sidebar"}
          onClick={toggleSidebar}
        >
          {sidebarVisible ? <PanelLeftClose size={16} /> : <PanelLeftOpen size={16} />}
        </button>
        <span className="workspace-name" title={workspace}>
          {workspaceLabel(workspace) ?? "Personal workspace"}
        </span>
        <span className="breadcrumb-slash">/</span>
        <strong>{pageLabel(page)}</strong>
      </div>
      <div className="header-actions">
        <button
          type="button"
          className="search-command"
          aria-label="Find anything"
          onClick={() => store.getState().set({ commandPalette: true })}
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
          onClick={() => runAction("open-project", store)}
        >
          <FolderOpen size={16} />
        </button>
      </div>
    </header>
  );
}

function MainContent() {
  const workspaceOpen = useApp((state) => state.page === "workspace" && Boolean(state.workspace));
  const opening = useApp((state) => state.opening);
  const hasWorkspace = useApp((state) => Boolean(state.workspace));
  return (
    <div
      className={workspaceOpen ? "main-content workspace-content" : "main-content"}
      inert={opening && hasWorkspace}
      aria-busy={opening}
    >
      <Suspense fallback={<div className="loading-state">{WORKBENCH_LOADING}</div>}>
        <PageArea />
      </Suspense>
    </div>
  );
}

export function AppShell() {
  const store = useAppStore();
  const signingIn = useApp((state) => state.ready && state.loginOpen);
  const theme = useApp((state) => state.settings.theme);
  const onboardingOpen = useApp((state) => state.onboardingOpen);
  const [sidebarVisible, setSidebarVisible] = useState(true);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void store.getState().init();
  }, [store]);

  useEffect(() => followTheme(theme, store), [theme, store]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => handleShortcutKey(event, { store, stopAll: () => stopAll(store) });
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [store]);

  if (signingIn) {
    return (
      <Suspense fallback={<div className="loading-state">Opening sign-in…</div>}>
        <SignInScreen />
      </Suspense>
    );
  }

  return (
    <>
      <div className="app-shell">
        <TitleBar />
        <div className={sidebarVisible ? "app-body" : "app-body sidebar-hidden"}>
          <Sidebar visible={sidebarVisible} />
          <main className="main-area">
            <MainHeader sidebarVisible={sidebarVisible} toggleSidebar={() => setSidebarVisible(!sidebarVisible)} />
            <CloneBanners />
            <MainContent />
          </main>
        </div>
        <StatusBar />
      </div>
      <CommandPalette />
      <ApprovalDialog />
      {onboardingOpen ? (
        <Suspense fallback={null}>
          <Onboarding />
        </Suspense>
      ) : null}
      <Toasts />
    </>
  );
}
