// Sending the user's message: as a coding task run by the agent runtime, or
// as a plain chat streamed from one model. The session record is kept up to
// date while the work runs and saved once more when it ends, however it ends.
//
// Only one task or chat runs at a time; the runtime and the chat's abort
// controller live here while it runs, so the stop can reach them.

import { isCloudWorkspace, SESSION_EVENTS_KEPT } from "../core/state";
import { newId } from "../core/ids";
import type { AppStoreApi } from "../core/store";
import type { AgentEvent, AgentRecord, ChatMessage, SessionKind, SessionRecord } from "../core/types";
import { ModelRouter, selectModel } from "../models/router";
import { StreamClient } from "../models/stream";
import { ToolGateway } from "./gateway";
import { AgentRuntime } from "./runtime";
import { TokenStream, type FrameScheduler } from "./streaming";

export const STILL_SENDING = "Your previous message is still being sent.";
export const STILL_OPENING = "Wait for the workspace to finish opening.";
export const NO_PROJECT = "Open a project folder before starting a coding task.";
export const NO_SHARING =
  "Enable workspace sharing in Settings → Privacy before sending repository content to your chosen AI provider.";
export const PROJECT_CHANGED = "The project changed while your message was being sent. Send it again.";
export const PAUSED = "Agent paused. The current operation will finish; the next tool waits for Resume.";
export const RESUMED = "Agent resumed.";
/** What a task or chat the user stopped reports, whatever the stop interrupted. */
export const STOPPED = "Generation cancelled.";

const TITLE_LENGTH = 70;

/** What runs now, if anything. */
interface Running {
  runtime?: AgentRuntime;
  chat?: AbortController;
}

const running: Running = {};

/** The runtime of the task that runs now. */
export function currentRuntime(): AgentRuntime | undefined {
  return running.runtime;
}

/** The abort controller of the chat that streams now. */
export function currentChat(): AbortController | undefined {
  return running.chat;
}

function titleOf(text: string): string {
  // By characters, so a title never ends in half of a surrogate pair.
  return Array.from(text).slice(0, TITLE_LENGTH).join("");
}

function sessionOf(store: AppStoreApi, id: string): SessionRecord | undefined {
  return store.getState().sessions.find((session) => session.id === id);
}

/** The host's event, kept in the session; streamed text goes to the stream view only, through a TokenStream. */
function recordEvent(store: AppStoreApi, sessionId: string, event: AgentEvent): void {
  const session = sessionOf(store, sessionId);
  if (!session) return;
  const events = [...session.events, event];
  store.getState().updateSession(sessionId, { events: events.length > SESSION_EVENTS_KEPT ? events.slice(-SESSION_EVENTS_KEPT) : events });
}

/** The host's changed: the record replaces its older copy, at the end of the list. */
function recordAgent(store: AppStoreApi, sessionId: string, record: AgentRecord): void {
  const session = sessionOf(store, sessionId);
  if (!session) return;
  store.getState().updateSession(sessionId, { agents: [...session.agents.filter((agent) => agent.id !== record.id), record] });
}

/** The checks before anything changes; they fail with the text the composer shows. */
async function prepare(store: AppStoreApi, text: string, kind: SessionKind): Promise<void> {
  const state = store.getState();
  if (state.opening) throw new Error(STILL_OPENING);
  if (kind === "code") {
    if (!state.workspace) throw new Error(NO_PROJECT);
    if (!state.settings.shareWorkspace) throw new Error(NO_SHARING);
  }
  const workspace = state.workspace;
  store.setState({ sending: true });
  try {
    await store.getState().refreshModels();
    // A dry run of the router: a message no model can take fails here,
    // before the session changes.
    const { models, settings } = store.getState();
    ModelRouter(models, settings, text, kind === "code");
    if (kind === "code" && store.getState().workspace !== workspace) throw new Error(PROJECT_CHANGED);
  } finally {
    store.setState({ sending: false });
  }
}

/**
 * Sends a message. `retryIndex` replaces the conversation from that
 * position on ("Try again"); `takeTypedAhead` answers the text typed in the
 * composer since sending began. Rejects only when the message could not be
 * sent at all (nothing changed then); a failure of the task or chat itself
 * ends in the session's status and an error toast.
 */
export async function sendMessage(
  store: AppStoreApi,
  text: string,
  kind: SessionKind,
  retryIndex?: number,
  takeTypedAhead?: () => string,
  frame?: FrameScheduler,
): Promise<void> {
  const start = store.getState();
  if (start.busy || text.trim() === "") return;
  if (start.sending) {
    if (retryIndex !== undefined) return;
    throw new Error(STILL_SENDING);
  }
  await prepare(store, text, kind);

  let session = store.getState().sessions.find((entry) => entry.id === store.getState().sessionId);
  // A code session opened from the history may belong to another project:
  // its record would then name a workspace the agent does not work in.
  const elsewhere = kind === "code" && session?.workspace !== store.getState().workspace;
  if (!session || session.kind !== kind || elsewhere) {
    // The new session's page replaces this composer: what was typed
    // meanwhile goes to the next one.
    store.setState({ typedAhead: takeTypedAhead ? takeTypedAhead() : "" });
    session = store.getState().newSession(kind);
  }
  const id = session.id;
  const earlier = retryIndex === undefined ? session.messages : session.messages.slice(0, retryIndex);
  const conversation: ChatMessage[] = [...earlier, { role: "user", content: text }];
  store.getState().updateSession(id, {
    messages: conversation,
    status: "running",
    ...(session.messages.length === 0 ? { title: titleOf(text) } : {}),
  });
  store.setState({ busy: true, streaming: {} });

  const event = (entry: AgentEvent) => recordEvent(store, id, entry);
  const stream = new TokenStream(store, frame);
  let runtime: AgentRuntime | undefined;
  let chat: AbortController | undefined;
  try {
    let answer: string;
    if (kind === "code") {
      runtime = new AgentRuntime({
        settings: () => store.getState().settings,
        environment: isCloudWorkspace(store.getState().workspace) ? "cloud" : "local",
        selectModel: (task, needsTools) => selectModel(task, needsTools, store),
        complete: StreamClient,
        execute: (tool, args, agentId, signal) => ToolGateway(store, tool, args, agentId, signal),
        event,
        token: (agentId, piece) => stream.push(agentId, piece),
        changed: (record) => recordAgent(store, id, record),
        run: (state) => store.setState({ agentRun: state }),
      });
      running.runtime = runtime;
      store.setState({ agentRun: runtime.state });
      answer = await runtime.start(text, earlier);
    } else {
      chat = new AbortController();
      running.chat = chat;
      const signal = chat.signal;
      const route = await selectModel(text, false, store);
      signal.throwIfAborted();
      event({ id: newId(), agentId: "chat", time: Date.now(), type: "route", text: route.reason });
      const completion = await StreamClient({
        model: route.model,
        messages: conversation,
        signal,
        onToken: (piece) => stream.push("chat", piece),
      });
      answer = completion.content;
    }
    store.getState().updateSession(id, {
      messages: [...conversation, { role: "assistant", content: answer }],
      status: "completed",
    });
  } catch (error) {
    const stopped = (runtime?.cancelled ?? false) || (chat?.signal.aborted ?? false);
    const partial = kind === "chat" ? stream.whole("chat") : "";
    store.getState().updateSession(id, {
      status: stopped ? "cancelled" : "failed",
      ...(partial !== "" ? { messages: [...conversation, { role: "assistant", content: partial }] } : {}),
    });
    // A stop during an approval or a tool call ends in the abort signal's
    // own exception; the user asked for the stop and reads it as such.
    store.getState().report(stopped ? new Error(STOPPED) : error);
  } finally {
    if (running.runtime === runtime) running.runtime = undefined;
    if (running.chat === chat) running.chat = undefined;
    stream.close();
    store.setState({ busy: false, streaming: {}, agentRun: undefined });
    try {
      await store.getState().saveSession(id);
    } catch (error) {
      store.getState().report(error);
    }
  }
}

export function pauseAgent(store: AppStoreApi): void {
  running.runtime?.pause();
  store.setState({ notice: PAUSED });
}

export function resumeAgent(store: AppStoreApi): void {
  running.runtime?.resume();
  store.setState({ notice: RESUMED });
}
