// The sidebar: new session, the workbench pages, the recent sessions and, at
// its foot, the account menu, Usage, Settings and the theme switch. Its
// buttons carry their label as their name: the compact rail hides the texts
// and key-caps and shows only the icons.

import { ChartColumn, ChevronRight, History, KeyRound, Moon, Plus, Settings2, Sun } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { AccountMenu } from "../github/AccountMenu";
import { shortcutLabel } from "../core/platform";
import { useApp, useAppStore } from "../kit/useApp";
import { runAction } from "./actions";
import { navItems } from "./navigation";

const RECENT_SESSIONS = 5;

function RecentSessions() {
  const store = useAppStore();
  // The records themselves, compared one by one: a streamed token does not
  // touch them, so it does not render the sidebar again.
  const recent = useApp(useShallow((state) => state.sessions.slice(0, RECENT_SESSIONS)));
  const sessionId = useApp((state) => state.sessionId);
  if (recent.length === 0) return <p>Your next idea starts here.</p>;
  return (
    <>
      {recent.map((session) => (
        <button
          key={session.id}
          type="button"
          title={session.title}
          className={session.id === sessionId ? "selected" : undefined}
          onClick={() =>
            store.getState().set({ sessionId: session.id, page: session.kind === "chat" ? "chat" : "workspace" })
          }
        >
          <span className={session.status === "running" ? "session-dot running" : "session-dot"} />
          <span>{session.title}</span>
        </button>
      ))}
    </>
  );
}

function ProviderFoot() {
  const store = useAppStore();
  const providers = useApp(
    (state) => (state.credentials.openrouter === true ? 1 : 0) + (state.credentials.nvidia === true ? 1 : 0),
  );
  const dark = useApp((state) => state.resolvedTheme === "dark");
  return (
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
          const state = store.getState();
          state.saveSettings({ theme: dark ? "light" : "dark" }).catch(state.report);
        }}
      >
        {dark ? <Sun size={14} /> : <Moon size={14} />}
      </button>
    </div>
  );
}

export function Sidebar({ visible }: { visible: boolean }) {
  const store = useAppStore();
  const page = useApp((state) => state.page);
  return (
    <aside className="sidebar" aria-hidden={visible ? undefined : true} inert={!visible}>
      <button type="button" className="new-session" aria-label="New session" onClick={() => runAction("new-session", store)}>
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
              onClick={() => runAction(item.id, store)}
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
        onClick={() => runAction("history", store)}
      >
        <History size={16} />
        <span>Recent sessions</span>
        <ChevronRight size={14} />
      </button>
      <div className="recent-sessions">
        <RecentSessions />
      </div>
      <div className="sidebar-bottom">
        <AccountMenu />
        <button
          type="button"
          className={page === "usage" ? "active" : undefined}
          aria-current={page === "usage" ? "page" : undefined}
          aria-label="Usage"
          onClick={() => runAction("usage", store)}
        >
          <ChartColumn size={16} />
          <span>Usage</span>
        </button>
        <button
          type="button"
          className={page === "settings" ? "active" : undefined}
          aria-current={page === "settings" ? "page" : undefined}
          aria-label="Settings"
          onClick={() => runAction("settings", store)}
        >
          <Settings2 size={16} />
          <span>Settings</span>
          <kbd>{shortcutLabel(",")}</kbd>
        </button>
        <ProviderFoot />
      </div>
    </aside>
  );
}
