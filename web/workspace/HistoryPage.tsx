// The history page: every saved session, to search, reopen or delete.

import { Code, MessageSquare, Plus, Search, Trash2 } from "lucide-react";
import { useMemo, useState } from "react";
import type { SessionRecord } from "../core/types";
import { ConfirmDialog, EmptyState, formatTime, PageTitle } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { matchingSessions } from "./conversation";
import { startChat } from "./conversation-actions";

function SessionRow({
  session,
  busy,
  onDelete,
}: {
  session: SessionRecord;
  busy: boolean;
  onDelete: (session: SessionRecord) => void;
}) {
  const store = useAppStore();
  const code = session.kind === "code";
  const open = () => store.getState().set({ sessionId: session.id, page: code ? "workspace" : "chat" });
  return (
    <li className="session-row">
      <button type="button" className="session-open" onClick={open}>
        {code ? <Code size={15} aria-hidden="true" /> : <MessageSquare size={15} aria-hidden="true" />}
        <span>
          <strong>{session.title}</strong>
          <small>
            {formatTime(session.updated)} · {code ? "Coding task" : "Conversation"} · {session.status}
          </small>
        </span>
      </button>
      <button
        type="button"
        className="icon-button"
        aria-label={`Delete ${session.title}`}
        title="Delete session"
        disabled={busy}
        onClick={() => onDelete(session)}
      >
        <Trash2 size={14} />
      </button>
    </li>
  );
}

export function HistoryPage() {
  const store = useAppStore();
  const report = useApp((state) => state.report);
  const sessions = useApp((state) => state.sessions);
  const busy = useApp((state) => state.busy);
  const [search, setSearch] = useState("");
  const [deleting, setDeleting] = useState<string | undefined>(undefined);
  const matches = useMemo(() => matchingSessions(sessions, search), [sessions, search]);

  const confirmDelete = () => {
    const id = deleting;
    setDeleting(undefined);
    if (id !== undefined) store.getState().deleteSession(id).catch(report);
  };

  return (
    <div className="page history-page">
      <PageTitle
        eyebrow="History"
        title="Pick up where you left off."
        description="Your conversations and coding sessions, saved on this computer."
        action={
          <button type="button" className="primary-button" onClick={() => startChat(store)}>
            <Plus size={14} />
            New conversation
          </button>
        }
      />
      <label className="search-input">
        <Search size={14} aria-hidden="true" />
        <input
          aria-label="Search sessions"
          placeholder="Search your sessions…"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
      </label>
      {sessions.length === 0 ? (
        <EmptyState title="A clean slate.">Your first conversation will appear here.</EmptyState>
      ) : matches.length === 0 ? (
        <EmptyState title="Nothing matches that search.">Try another word from the session title.</EmptyState>
      ) : (
        <ul className="session-list">
          {matches.map((session) => (
            <SessionRow key={session.id} session={session} busy={busy} onDelete={(entry) => setDeleting(entry.id)} />
          ))}
        </ul>
      )}
      <ConfirmDialog
        open={deleting !== undefined}
        title="Delete this saved session?"
        description="Its messages and agent activity are removed from this computer. This cannot be undone."
        confirmLabel="Delete session"
        onConfirm={confirmDelete}
        onCancel={() => setDeleting(undefined)}
      />
    </div>
  );
}
