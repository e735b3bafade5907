// What the agents page, the conversation view and the history page derive
// from a session record, kept apart from the components so the rules can be
// read and tested on their own.

import type { AgentEvent, AgentRecord, ChatMessage, SessionRecord } from "../core/types";

export const SUMMARY_CHARS = 120;

/** The session of `sessions` whose id is `sessionId`, if any. */
export function currentSession(sessions: readonly SessionRecord[], sessionId: string | undefined): SessionRecord | undefined {
  if (sessionId === undefined) return undefined;
  return sessions.find((session) => session.id === sessionId);
}

/** The line under an agent's task: its write scopes, or that it only reads, and its model when known. */
export function scopeLine(agent: Pick<AgentRecord, "paths" | "model">): string {
  const paths = Array.isArray(agent.paths) ? agent.paths : [];
  const scopes = paths.length > 0 ? `Writes: ${paths.join(", ")}` : "Read-only";
  return agent.model ? `${scopes} / ${agent.model}` : scopes;
}

/** The events the activity tab lists: every event, or those of one agent, oldest first. */
export function visibleEvents(events: readonly AgentEvent[], agentId: string | undefined): AgentEvent[] {
  const shown = agentId === undefined ? [...events] : events.filter((event) => event.agentId === agentId);
  return shown.sort((a, b) => a.time - b.time);
}

/** The first characters of an event's text for its summary line, never splitting a surrogate pair. */
export function eventSummary(text: string): string {
  if (text.length <= SUMMARY_CHARS) return text;
  let end = SUMMARY_CHARS;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

/** The shortest time between two drawings of a streaming answer, in milliseconds. */
export const STREAM_REDRAW_MS = 100;

/**
 * How long a streaming answer waits before it is drawn again, given when it
 * was last drawn and what that drawing cost (milliseconds). Each drawing
 * lays out the whole answer as Markdown, so a long answer drawn at every
 * token would keep the page from answering keys: a drawing is followed by
 * four times its cost, and at least STREAM_REDRAW_MS, of time for the rest.
 */
export function redrawDelay(now: number, lastDrawn: number, cost: number): number {
  const gap = Math.max(STREAM_REDRAW_MS, 4 * Math.max(0, cost));
  return Math.max(0, lastDrawn + gap - now);
}

/**
 * The text streaming into the conversation: the plain chat's and the main
 * agents', only while the session runs. Subagents work in the background;
 * their text would interleave with the main answer.
 */
export function streamedText(session: SessionRecord | undefined, streaming: Readonly<Record<string, string>>): string {
  if (!session || session.status !== "running") return "";
  const agents = Array.isArray(session.agents) ? session.agents : [];
  const parts = [streaming["chat"] ?? ""];
  for (const agent of agents) {
    if (!agent.parent && Object.prototype.hasOwnProperty.call(streaming, agent.id)) parts.push(streaming[agent.id] ?? "");
  }
  return parts.join("");
}

/** The user and assistant messages of a conversation, in order. */
export function shownMessages(messages: readonly ChatMessage[]): ChatMessage[] {
  return messages.filter((message) => message.role === "user" || message.role === "assistant");
}

/**
 * Where "Try again" starts over: the nearest user message before the last
 * message, when that last message is the assistant's. The answer is that
 * message's text and its position in the session's messages.
 */
export function retryTarget(messages: readonly ChatMessage[]): { text: string; index: number } | undefined {
  const last = messages[messages.length - 1];
  if (!last || last.role !== "assistant") return undefined;
  for (let index = messages.length - 2; index >= 0; index -= 1) {
    const message = messages[index];
    if (message?.role === "user") return { text: message.content ?? "", index };
  }
  return undefined;
}

/** The conversation as Markdown: a heading per message with its role, then its content. */
export function exportMarkdown(messages: readonly ChatMessage[]): string {
  return shownMessages(messages)
    .map((message) => `## ${message.role}\n\n${message.content ?? ""}`)
    .join("\n\n");
}

export function exportName(sessionId: string): string {
  return `quorvane-${sessionId}.md`;
}

/** The sessions whose title holds the trimmed search text, letter case ignored, in the given order. */
export function matchingSessions(sessions: readonly SessionRecord[], search: string): SessionRecord[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return [...sessions];
  return sessions.filter((session) => String(session.title ?? "").toLowerCase().includes(needle));
}
