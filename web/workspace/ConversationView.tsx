// The conversation of the current session as it streams in, and, with
// `history`, the list of every saved session. One module serves the chat
// page, the history page, a conversation shown without a workspace and the
// workspace page's side panel.

import "./workspace.css";
import { Code, Copy, Download, MessageSquare, Plus, RotateCcw, Search, Trash2 } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type UIEvent } from "react";
import { Composer } from "../agent/Composer";
import { CommandBridge } from "../core/bridge";
import type { AppStoreApi } from "../core/store";
import type { ChatMessage, SessionKind, SessionRecord } from "../core/types";
import { ConfirmDialog, EmptyState, formatTime, PageTitle } from "../kit/kit";
import { MarkdownText } from "../kit/MarkdownText";
import { useApp, useAppStore } from "../kit/useApp";
import {
  currentSession,
  exportMarkdown,
  exportName,
  matchingSessions,
  redrawDelay,
  retryTarget,
  shownMessages,
  streamedText,
} from "./conversation";

export interface ConversationViewProps {
  /** true shows the list of stored sessions */
  history?: boolean;
}

/** How many messages are drawn at first, and how many more each time the reader nears the top. */
export const MESSAGE_WINDOW = 30;
const LOAD_EARLIER_PX = 240;

const NO_MESSAGES: ChatMessage[] = [];

function startChat(store: AppStoreApi): void {
  const state = store.getState();
  try {
    state.newSession("chat");
  } catch (error) {
    state.report(error);
  }
}

function sessionKind(kind: string): SessionKind {
  return kind === "code" ? "code" : "chat";
}

interface MessageItemProps {
  message: ChatMessage;
  onRetry?: () => void;
}

// Drawn again only when its own message changes: a streamed token or a new
// message leaves the rest of a long conversation alone.
const MessageItem = memo(function MessageItem({ message, onRetry }: MessageItemProps) {
  const store = useAppStore();
  const content = message.content ?? "";
  const copy = () => {
    navigator.clipboard
      .writeText(content)
      .then(() => store.getState().set({ notice: "Copied to clipboard." }))
      .catch((error: unknown) => store.getState().report(error));
  };
  return (
    <article className={message.role === "user" ? "message user" : "message assistant"}>
      <div className="message-label">{message.role === "user" ? "You" : "Quorvane"}</div>
      <div className="message-text">
        <MarkdownText>{content}</MarkdownText>
      </div>
      <div className="message-actions">
        <button type="button" className="icon-button" aria-label="Copy message" onClick={copy}>
          <Copy size={13} />
        </button>
        {onRetry ? (
          <button type="button" className="small-button" onClick={onRetry}>
            <RotateCcw size={13} />
            Try again
          </button>
        ) : null}
      </div>
    </article>
  );
});

/**
 * The streaming answer as it is drawn: the newest text, held back while the
 * last drawing is recent (`redrawDelay`), so tokens arriving faster than
 * the answer can be laid out are drawn together. An answer that ends or
 * starts over is drawn at once.
 */
function useDrawnText(text: string): string {
  const [drawn, setDrawn] = useState(text);
  const latest = useRef(text);
  const timing = useRef({ drawing: undefined as string | undefined, started: 0, drawnAt: Number.NEGATIVE_INFINITY, cost: 0 });
  const pending = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // A drawing's cost runs from the render that brings its text to the
  // moment it is on the page, so the clock is read while rendering: that
  // reading is the measurement, and nothing drawn depends on it.
  /* eslint-disable react-hooks/refs, react-hooks/purity */
  if (timing.current.drawing !== drawn) {
    timing.current.drawing = drawn;
    timing.current.started = Date.now();
  }
  /* eslint-enable react-hooks/refs, react-hooks/purity */

  useEffect(() => {
    latest.current = text;
    if (text === drawn) return;
    const draw = () => {
      pending.current = undefined;
      setDrawn(latest.current);
    };
    if (drawn === "" || text === "" || !text.startsWith(drawn)) {
      clearTimeout(pending.current);
      draw();
      return;
    }
    if (pending.current !== undefined) return;
    const delay = redrawDelay(Date.now(), timing.current.drawnAt, timing.current.cost);
    if (delay === 0) draw();
    else pending.current = setTimeout(draw, delay);
  }, [text, drawn]);

  useLayoutEffect(() => {
    const now = Date.now();
    timing.current.cost = now - timing.current.started;
    timing.current.drawnAt = now;
  }, [drawn]);

  useEffect(() => () => clearTimeout(pending.current), []);
  return drawn;
}

/** The answer streaming into the current session, drawn by itself; `onDrawn` follows each drawing. */
function StreamingAnswer({ onDrawn }: { onDrawn: () => void }) {
  const streamed = useApp((state) => streamedText(currentSession(state.sessions, state.sessionId), state.streaming));
  const drawn = useDrawnText(streamed);
  useEffect(onDrawn, [onDrawn, drawn]);
  // Laid out again only for a new drawing, not for each token held back.
  const body = useMemo(() => <MarkdownText>{drawn}</MarkdownText>, [drawn]);
  if (drawn === "") return null;
  return (
    <article className="message assistant streaming" aria-live="polite">
      <div className="message-label">
        Quorvane <span className="running-dot" aria-label="Writing" />
      </div>
      <div className="message-text">{body}</div>
    </article>
  );
}

function ChatIntro() {
  return (
    <div className="chat-intro">
      <span className="chat-glyph" aria-hidden="true">
        <MessageSquare size={20} />
      </span>
      <h1>
        Good questions
        <br />
        lead somewhere.
      </h1>
      <p className="muted">
        Talk through an idea. Understand some code.
        <br />
        Get a second pair of eyes.
      </p>
    </div>
  );
}

async function exportConversation(store: AppStoreApi, session: SessionRecord): Promise<void> {
  const saved = await CommandBridge("conversation_export", {
    name: exportName(session.id),
    content: exportMarkdown(session.messages),
  });
  if (saved === true) store.getState().set({ notice: "Conversation exported." });
}

function Conversation() {
  const store = useAppStore();
  const report = useApp((state) => state.report);
  const session = useApp((state) => currentSession(state.sessions, state.sessionId));
  // Only whether text streams: the text itself is drawn by StreamingAnswer,
  // so a token does not draw the rest of the conversation again.
  const streaming = useApp((state) => streamedText(currentSession(state.sessions, state.sessionId), state.streaming) !== "");
  const busy = useApp((state) => state.busy);
  const sending = useApp((state) => state.sending);
  const page = useApp((state) => state.page);
  const workspace = useApp((state) => state.workspace);
  const taskDraft = useApp((state) => state.taskDraft);

  const messages = session?.messages ?? NO_MESSAGES;
  const shown = useMemo(() => shownMessages(Array.isArray(messages) ? messages : NO_MESSAGES), [messages]);
  const [windowSize, setWindowSize] = useState(MESSAGE_WINDOW);
  const scroller = useRef<HTMLDivElement>(null);
  const heightBeforeEarlier = useRef<number | undefined>(undefined);

  // A new session starts with the newest messages again.
  const sessionId = session?.id;
  const [windowFor, setWindowFor] = useState(sessionId);
  if (windowFor !== sessionId) {
    setWindowFor(sessionId);
    setWindowSize(MESSAGE_WINDOW);
  }

  const canRetry = !busy && !sending && session !== undefined && retryTarget(messages) !== undefined;
  const kindOfSession = session ? sessionKind(session.kind) : undefined;
  const retry = useCallback(() => {
    const state = store.getState();
    const current = currentSession(state.sessions, state.sessionId);
    if (!current || state.busy || state.sending) return;
    const target = retryTarget(current.messages);
    if (!target) return;
    state.sendMessage(target.text, sessionKind(current.kind), target.index).catch(report);
  }, [store, report]);

  const firstShown = Math.max(0, shown.length - windowSize);
  const visible = shown.slice(firstShown);

  const toBottom = useCallback(() => {
    const element = scroller.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, []);
  useEffect(toBottom, [toBottom, shown.length]);

  // Earlier messages go in above what the reader looks at; keep it in place.
  useLayoutEffect(() => {
    const element = scroller.current;
    const before = heightBeforeEarlier.current;
    if (!element || before === undefined) return;
    heightBeforeEarlier.current = undefined;
    element.scrollTop += element.scrollHeight - before;
  }, [windowSize]);

  const onScroll = (event: UIEvent<HTMLDivElement>) => {
    const element = event.currentTarget;
    if (firstShown > 0 && element.scrollTop < LOAD_EARLIER_PX && heightBeforeEarlier.current === undefined) {
      heightBeforeEarlier.current = element.scrollHeight;
      setWindowSize((size) => size + MESSAGE_WINDOW);
    }
  };

  const hasMessages = shown.length > 0;
  const working = busy && session?.status === "running" && !streaming;
  const composerKind: SessionKind = kindOfSession ?? (page === "chat" || !workspace ? "chat" : "code");
  const composerText = workspace && composerKind === "code" ? taskDraft : "";
  const composerKey = session?.id ?? workspace ?? "conversation";

  return (
    <div className="conversation-page">
      <div className="conversation-header page-title">
        <div>
          <div className="eyebrow">{session?.kind === "code" ? "Coding task" : "Conversation"}</div>
          <h1>{session && hasMessages ? session.title : "A place to think things through."}</h1>
        </div>
        <div className="button-row">
          <button
            type="button"
            className="icon-button"
            aria-label="Export conversation"
            title="Export as Markdown"
            disabled={!session || !hasMessages}
            onClick={() => {
              if (session) exportConversation(store, session).catch(report);
            }}
          >
            <Download size={15} />
          </button>
          <button type="button" className="secondary-button" disabled={busy} onClick={() => startChat(store)}>
            <Plus size={14} />
            New chat
          </button>
        </div>
      </div>

      <div className="conversation-messages" ref={scroller} onScroll={onScroll}>
        {hasMessages ? null : <ChatIntro />}
        {firstShown > 0 ? (
          <button
            type="button"
            className="text-button earlier-messages"
            onClick={() => {
              heightBeforeEarlier.current = scroller.current?.scrollHeight;
              setWindowSize((size) => size + MESSAGE_WINDOW);
            }}
          >
            Show earlier messages
          </button>
        ) : null}
        {visible.map((message, index) => (
          <MessageItem
            key={firstShown + index}
            message={message}
            {...(canRetry && firstShown + index === shown.length - 1 ? { onRetry: retry } : {})}
          />
        ))}
        <StreamingAnswer onDrawn={toBottom} />
        {working ? (
          <div className="working-indicator" role="status">
            <span>Working through it…</span>
            <button type="button" className="text-link" onClick={() => store.getState().set({ page: "agents" })}>
              View activity
            </button>
          </div>
        ) : null}
      </div>

      <div className="conversation-composer">
        <Composer key={composerKey} compact kind={composerKind} initial={composerText} />
      </div>
    </div>
  );
}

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

function HistoryPage() {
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

export default function ConversationView({ history = false }: ConversationViewProps) {
  return history ? <HistoryPage /> : <Conversation />;
}
