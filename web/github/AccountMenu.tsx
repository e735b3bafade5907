// The account entry at the foot of the sidebar: a sign-in button while
// nobody is signed in, else the account button with its menu (manage the
// account, the repositories, the App's access on GitHub, sign out).

import "./account.css";
import { ArrowUpRight, ChevronsUpDown, LogOut, User } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import { createPortal } from "react-dom";
import { GITHUB_WEB } from "../core/github";
import type { GithubProfile } from "../core/types";
import { Github } from "../kit/icons";
import { openLink } from "../kit/kit";
import { useAppPick, useAppStore } from "../kit/useApp";

export const SIGNED_OUT_NOTICE = "Signed out of GitHub on this device. Automatic push grants were cleared.";

/** The gap between the popover's bottom edge and the account button's top edge. */
const POPOVER_GAP = 8;

export function avatarLetter(login: string | undefined): string {
  return login ? login.charAt(0).toUpperCase() : "?";
}

function menuItems(menu: HTMLElement | null): HTMLButtonElement[] {
  return menu ? [...menu.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not(:disabled)")] : [];
}

/** The menu item the arrow, Home or End key moves to from `at` (-1: none has the focus); undefined for any other key. */
function steppedItem(key: string, at: number, count: number): number | undefined {
  if (key === "ArrowDown") return at < 0 ? 0 : (at + 1) % count;
  if (key === "ArrowUp") return at < 0 ? count - 1 : (at - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return undefined;
}

/** Escape closes the menu and gives the focus back; a press outside it and its button closes it. */
function useDismissal(
  menu: RefObject<HTMLDivElement | null>,
  anchor: RefObject<HTMLButtonElement | null>,
  close: (refocus: boolean) => void,
) {
  useEffect(() => {
    // Caught at the document before anything else sees it: Escape here
    // closes the menu and is no stop of the running task, with Shift or not.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      close(true);
    };
    const onPress = (event: MouseEvent) => {
      const target = event.target instanceof Node ? event.target : null;
      if (menu.current?.contains(target) || anchor.current?.contains(target)) return;
      close(false);
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [close, anchor, menu]);
}

function AccountPopover({
  user,
  position,
  close,
  anchor,
}: {
  user: GithubProfile;
  position: { left: number; bottom: number };
  close: (refocus: boolean) => void;
  anchor: RefObject<HTMLButtonElement | null>;
}) {
  const store = useAppStore();
  const { busy, set, report } = useAppPick("busy", "set", "report");
  const [signingOut, setSigningOut] = useState(false);
  const menu = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    menuItems(menu.current)[0]?.focus();
  }, []);

  useDismissal(menu, anchor, close);

  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const items = menuItems(menu.current);
    if (items.length === 0) return;
    const next = steppedItem(event.key, items.indexOf(document.activeElement as HTMLButtonElement), items.length);
    if (next === undefined) return;
    event.preventDefault();
    items[next]?.focus();
  };

  const signOut = async () => {
    setSigningOut(true);
    try {
      await store.getState().signOut();
      set({ notice: SIGNED_OUT_NOTICE });
    } catch (error) {
      report(error);
    } finally {
      setSigningOut(false);
      close(false);
    }
  };

  return createPortal(
    <div
      ref={menu}
      className="account-popover"
      role="menu"
      aria-label="Your account"
      style={{ left: position.left, bottom: position.bottom }}
      onKeyDown={onKeyDown}
    >
      <div className="account-popover-head">
        <span className="avatar large">{avatarLetter(user.login)}</span>
        <div>
          <strong title={user.name || user.login || undefined}>{user.name || user.login || "Signed in"}</strong>
          <small title={`@${user.login}`}>@{user.login} · GitHub</small>
        </div>
      </div>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          close(false);
          set({ loginOpen: true, error: undefined });
        }}
      >
        <User size={14} />
        Manage account
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          close(false);
          set({ page: "repositories" });
        }}
      >
        <Github size={14} />
        Repositories
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          close(false);
          openLink(`${GITHUB_WEB}/settings/installations`, store);
        }}
      >
        <ArrowUpRight size={14} />
        GitHub App access
      </button>
      <div className="account-popover-rule" role="separator" />
      <button type="button" role="menuitem" disabled={signingOut || busy} onClick={() => void signOut()}>
        <LogOut size={14} />
        Sign out on this device
      </button>
    </div>,
    document.body,
  );
}

export function AccountMenu() {
  const { busy, githubUser, set } = useAppPick("busy", "githubUser", "set");
  const [position, setPosition] = useState<{ left: number; bottom: number } | undefined>();
  const button = useRef<HTMLButtonElement>(null);
  const open = position !== undefined;

  const close = useCallback((refocus: boolean) => {
    setPosition(undefined);
    if (refocus) button.current?.focus();
  }, []);

  if (!githubUser) {
    return (
      <div className="account-menu">
        <button
          type="button"
          className="account-button"
          disabled={busy}
          aria-label="Sign in to Quorvane"
          onClick={() => set({ loginOpen: true, error: undefined })}
        >
          <Github size={16} />
          <span>Sign in to Quorvane</span>
        </button>
      </div>
    );
  }

  const toggle = () => {
    if (open) {
      close(false);
      return;
    }
    const rect = button.current?.getBoundingClientRect();
    setPosition({ left: rect?.left ?? 0, bottom: window.innerHeight - (rect?.top ?? 0) + POPOVER_GAP });
  };

  return (
    <div className="account-menu">
      <button
        ref={button}
        type="button"
        className="account-button"
        title="Your account"
        aria-label={`@${githubUser.login}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={toggle}
      >
        <span className="avatar">{avatarLetter(githubUser.login)}</span>
        <span className="account-login" title={`@${githubUser.login}`}>
          @{githubUser.login}
        </span>
        <ChevronsUpDown size={14} />
      </button>
      {position ? <AccountPopover user={githubUser} position={position} close={close} anchor={button} /> : null}
    </div>
  );
}
