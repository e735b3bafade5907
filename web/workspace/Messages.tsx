// A conversation's messages as they are drawn: each stored message with its
// copy and retry, and the answer still streaming in, drawn no faster than the
// page can lay it out.

import { Copy, RotateCcw } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ChatMessage } from "../core/types";
import { MarkdownText } from "../kit/MarkdownText";
import { useApp, useAppStore } from "../kit/useApp";
import { currentSession, redrawDelay, streamedText } from "./conversation";

interface MessageItemProps {
  message: ChatMessage;
  onRetry?: () => void;
}

// Drawn again only when its own message changes: a streamed token or a new
// message leaves the rest of a long conversation alone.
export const MessageItem = memo(function MessageItem({ message, onRetry }: MessageItemProps) {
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
export function StreamingAnswer({ onDrawn }: { onDrawn: () => void }) {
  const streamed = useApp((state) => streamedText(currentSession(state.sessions, state.sessionId), state.streaming));
  const drawn = useDrawnText(streamed);
  useEffect(() => {
    if (drawn !== "") onDrawn();
  }, [onDrawn, drawn]);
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
