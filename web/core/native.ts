// The page side of the desktop shell's message interface. This is the only
// module that touches the globals the shell and the page share; everything
// else reaches native code through `CommandBridge` (bridge.ts).
//
// Contract with the shell:
// - its user script sets `window.__QUORVANE_SHELL__ = true` at document start;
// - the page posts JSON texts {id, cmd, args, generation} to
//   `window.webkit.messageHandlers.quorvane`; the returned promise resolves
//   null when the shell accepted the message, or with a refusal text;
// - the shell answers through `window.__QUORVANE_IPC__.deliver(msg)` with
//   answers, ordered channel messages (consecutive ones of a channel as one
//   `channel_run`: the first index, the data in order) and broadcast events;
// - `generation` names this page load: call and channel numbers start at 1
//   again after a reload, so answers and channel messages carry their call's
//   generation and those of another load are ignored here (the shell drops
//   them too, and tells a stream of the old page that its receiver is gone).

import { receiveWith, type ReceivingWindow } from "./receiver";

interface ShellMessageHandler {
  postMessage(text: string): Promise<unknown> | unknown;
}

interface ShellWindow extends ReceivingWindow {
  webkit?: { messageHandlers?: { quorvane?: ShellMessageHandler } };
}

const shellWindow: ShellWindow | undefined =
  typeof window === "undefined" ? undefined : (window as unknown as ShellWindow);

/** True when the page runs inside the desktop shell; fixed when this module loads. */
export const inDesktopShell: boolean = Boolean(shellWindow?.__QUORVANE_SHELL__);

/** Attribute that makes an element a window drag handle (handled by the shell's user script). */
export const DRAG_REGION_ATTRIBUTE = "data-qv-drag-region";

export const OPEN_URL_COMMAND = "plugin:opener|open_url";

const CHANNEL_PREFIX = "__CHANNEL__:";

type Settle = {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  channels: Channel<unknown>[];
};

const pendingCalls = new Map<number, Settle>();
// The items of answers sent in parts (a long listing), kept until the answer
// brings the last of them and says how many parts went ahead.
const answerParts = new Map<number, { items: unknown[]; count: number }>();
const openChannels = new Map<number, Channel<unknown>>();
const eventListeners = new Map<string, Set<(payload: unknown) => void>>();
let nextCallId = 1;

function newGeneration(): string {
  const bytes = new Uint8Array(16);
  if (typeof crypto !== "undefined" && typeof crypto.getRandomValues === "function") crypto.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** This page load's name on the wire; fixed when this module loads. */
export const pageGeneration: string = newGeneration();
let nextChannelId = 1;
// The channels met while one call's arguments are written, or none.
let writtenChannels: Channel<unknown>[] | undefined;

/**
 * A per-call ordered channel. Pass it as an argument value; the shell
 * delivers its messages, numbered, before the answer of the call that
 * carried it, and the channel ends when that answer arrives.
 */
/** What a command's argument holds of a channel: the page's reference, written as the shell reads it. */
export interface ChannelReference {
  readonly id: number;
  toJSON(): string;
}

export class Channel<T> implements ChannelReference {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  onend: () => void = () => {};
  private nextIndex = 0;
  private readonly early = new Map<number, T>();
  private ended = false;

  constructor() {
    this.id = nextChannelId++;
    openChannels.set(this.id, this as Channel<unknown>);
  }

  toJSON(): string {
    // Writing the call's arguments is what finds its channels: no second
    // walk over a large argument.
    writtenChannels?.push(this as Channel<unknown>);
    return CHANNEL_PREFIX + this.id;
  }

  /** @internal Receives message `index` (0-based) and releases every message now in order. */
  receive(index: number, data: T): void {
    if (this.ended || index < this.nextIndex) return;
    this.early.set(index, data);
    while (this.early.has(this.nextIndex)) {
      const message = this.early.get(this.nextIndex) as T;
      this.early.delete(this.nextIndex);
      this.nextIndex += 1;
      try {
        this.onmessage(message);
      } catch (error) {
        // A failing handler must not hold up the messages behind it.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  /** @internal */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.early.clear();
    openChannels.delete(this.id);
    try {
      this.onend();
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }
}

/** Replaces every lone surrogate by U+FFFD so the text is valid UTF-16 (and so valid UTF-8 once encoded). */
export function wellFormedText(text: string): string {
  let result = "";
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 1;
        continue;
      }
    } else if (unit < 0xdc00 || unit > 0xdfff) {
      continue;
    }
    result += text.slice(start, i) + "\ufffd";
    start = i + 1;
  }
  return start === 0 ? text : result + text.slice(start);
}

function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function settle(
  id: number,
  outcome: { ok: true; value: unknown; parts?: number } | { ok: false; error: unknown },
): void {
  const call = pendingCalls.get(id);
  const parts = answerParts.get(id);
  answerParts.delete(id);
  if (!call) return;
  pendingCalls.delete(id);
  if (outcome.ok && (parts || outcome.parts !== undefined)) {
    const count = parts?.count ?? 0;
    if (count !== (outcome.parts ?? 0) || !Array.isArray(outcome.value)) {
      // A part lost on the way: the answer is not whole, and must not pass
      // for it.
      outcome = { ok: false, error: `the answer came incomplete (${count} of ${outcome.parts ?? 0} parts)` };
    } else {
      const items = parts?.items ?? [];
      for (const item of outcome.value as unknown[]) items.push(item);
      outcome = { ok: true, value: items };
    }
  }
  // Every channel message of a call arrives before its answer, so the
  // channels end here, ahead of the caller's continuation.
  for (const channel of call.channels) channel.end();
  if (outcome.ok) call.resolve(outcome.value);
  else call.reject(outcome.error);
}

function deliver(message: unknown): void {
  if (message === null || typeof message !== "object") return;
  const m = message as Record<string, unknown>;
  const paged = m.kind === "answer" || m.kind === "part" || m.kind === "channel" || m.kind === "channel_run";
  if (paged && typeof m.generation === "string" && m.generation !== pageGeneration) return;
  if (m.kind === "part" && typeof m.id === "number" && Array.isArray(m.value)) {
    if (!pendingCalls.has(m.id)) return;
    let parts = answerParts.get(m.id);
    if (!parts) answerParts.set(m.id, (parts = { items: [], count: 0 }));
    for (const item of m.value as unknown[]) parts.items.push(item);
    parts.count += 1;
  } else if (m.kind === "answer" && typeof m.id === "number") {
    if (m.ok === true) {
      settle(m.id, { ok: true, value: m.value, ...(typeof m.parts === "number" ? { parts: m.parts } : {}) });
    } else {
      settle(m.id, { ok: false, error: typeof m.error === "string" ? m.error : failureText(m.error) });
    }
  } else if (m.kind === "channel" && typeof m.channel === "number" && typeof m.index === "number") {
    openChannels.get(m.channel)?.receive(m.index, m.data);
  } else if (
    m.kind === "channel_run" &&
    typeof m.channel === "number" &&
    typeof m.index === "number" &&
    Array.isArray(m.data)
  ) {
    // Consecutive messages of one channel, the first one's index.
    const channel = openChannels.get(m.channel);
    const first = m.index;
    if (channel) (m.data as unknown[]).forEach((data, k) => channel.receive(first + k, data));
  } else if (m.kind === "event" && typeof m.event === "string") {
    for (const handler of [...(eventListeners.get(m.event) ?? [])]) {
      try {
        handler(m.payload);
      } catch (error) {
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }
}

if (inDesktopShell && shellWindow) {
  // Before the first message can be sent; what came before this module was
  // read is handed over first.
  receiveWith(shellWindow, deliver);
}

/**
 * An argument that is already JSON text (a record the caller stringified to
 * measure it): it goes into the message as it is, not stringified again.
 * Only as a top-level argument value; the text must be one JSON value.
 */
export class JsonText {
  constructor(readonly text: string) {}
}

// A `\uD800`–`\uDFFF` escape that is not itself escaped. JSON.stringify
// writes a surrogate as an escape only when it is lone; paired ones stay raw.
const LONE_SURROGATE = /(?<!\\)((?:\\\\)*)\\ud[89a-f][0-9a-f]{2}/g;

/**
 * The text with every lone surrogate written as U+FFFD, keys included: the
 * native side reads strictly valid UTF-8 only. Works on the text (one scan,
 * usually finding nothing), never on a copy of the value.
 */
export function wellFormedJson(text: string): string {
  LONE_SURROGATE.lastIndex = 0;
  if (!LONE_SURROGATE.test(text)) return text;
  return text.replace(LONE_SURROGATE, "$1\\ufffd");
}

function argumentsText(args: Record<string, unknown>): string {
  const entries = Object.entries(args);
  if (!entries.some(([, value]) => value instanceof JsonText)) return JSON.stringify(args);
  const parts: string[] = [];
  for (const [key, value] of entries) {
    if (value === undefined || typeof value === "function" || typeof value === "symbol") continue;
    parts.push(JSON.stringify(key) + ":" + (value instanceof JsonText ? value.text : JSON.stringify(value)));
  }
  return "{" + parts.join(",") + "}";
}

/** Sends one command to the shell. Rejects with the shell's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = shellWindow?.webkit?.messageHandlers?.quorvane;
  if (!inDesktopShell || !handler) {
    return Promise.reject(new Error("The desktop shell's message handler is not available."));
  }
  const id = nextCallId++;
  const channels: Channel<unknown>[] = [];
  let text: string;
  writtenChannels = channels;
  try {
    // One pass over a large value: the arguments are written once and the
    // text, not the value, is mended.
    text = wellFormedJson(
      `{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${argumentsText(args)},"generation":${JSON.stringify(pageGeneration)}}`,
    );
  } catch (error) {
    return Promise.reject(error);
  } finally {
    writtenChannels = undefined;
  }
  return new Promise<T>((resolve, reject) => {
    pendingCalls.set(id, { resolve: resolve as (value: unknown) => void, reject, channels });
    let posted: unknown;
    try {
      posted = handler.postMessage(text);
    } catch (error) {
      settle(id, { ok: false, error: failureText(error) });
      return;
    }
    Promise.resolve(posted).then(
      (refusal) => {
        if (refusal !== null && refusal !== undefined) settle(id, { ok: false, error: failureText(refusal) });
      },
      (error) => settle(id, { ok: false, error: failureText(error) }),
    );
  });
}

/** Registers a handler for a broadcast event; returns the function that removes it. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let handlers = eventListeners.get(event);
  if (!handlers) {
    handlers = new Set();
    eventListeners.set(event, handlers);
  }
  const entry = handler as (payload: unknown) => void;
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

/**
 * The event subscription in the asynchronous form the views use: the remover
 * arrives as a promise, so a view can register in an effect and unregister in
 * its clean-up whether or not the promise has settled yet.
 */
export function listenEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return Promise.resolve(listen(event, handler));
}

/** Hands a link to the shell's opener (the user's default browser). */
export function openUrl(url: string): Promise<void> {
  return invoke<void>(OPEN_URL_COMMAND, { url }).then(() => undefined);
}
