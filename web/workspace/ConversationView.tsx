// The conversation of the current session as it streams in, and, with
// `history`, the list of every saved session. One module serves the chat
// page, the history page, a conversation shown without a workspace and the
// workspace page's side panel.

import "./workspace.css";
import { Download, MessageSquare, Plus } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type UIEvent } from "react";
import { Composer } from "../agent/Composer";
import type { ChatMessage, SessionKind, SessionRecord } from "../core/types";
import { useApp, useAppStore } from "../kit/useApp";
import { currentSession, retryTarget, shownMessages, streamedText } from "./conversation";
import { exportConversation, sessionKind, startChat } from "./conversation-actions";
import { HistoryPage } from "./HistoryPage";
import { MessageItem, StreamingAnswer } from "./Messages";

export interface ConversationViewProps {
  /** true shows the list of stored sessions */
  history?: boolean;
}

/** How many messages are drawn at first, and how many more each time the reader nears the top. */
export const MESSAGE_WINDOW = 30;
const LOAD_EARLIER_PX = 240;

const NO_MESSAGES: ChatMessage[] = [];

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

/** The conversation's kind and title, its export and a new chat. */
function ConversationHeader({ session, hasMessages }: { session: SessionRecord | undefined; hasMessages: boolean }) {
  const store = useAppStore();
  const report = useApp((state) => state.report);
  const busy = useApp((state) => state.busy);
  return (
    <div className="conversation-header page-title">
      <div>
        <div className="eyebrow">{session?.kind === "code" ? "Coding task" : "Conversation"}</div>
        <h1 title={session && hasMessages ? session.title : undefined}>
          {session && hasMessages ? session.title : "A place to think things through."}
        </h1>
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
  );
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
  // Reading the height lays the page out there and then: only when there is
  // something to scroll to.
  useEffect(() => {
    if (shown.length > 0) toBottom();
  }, [toBottom, shown.length]);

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
      <ConversationHeader session={session} hasMessages={hasMessages} />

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

export default function ConversationView({ history = false }: ConversationViewProps) {
  return history ? <HistoryPage /> : <Conversation />;
}
