// The stream client: the front end's one way of running a model.
//
//   StreamClient({ model, messages, tools?, signal, onToken? }): Promise<Completion>
//
// - `model`: a ModelRecord (only `provider` and `id` are read).
// - `messages`: the conversation (ChatMessage[]), sent unchanged.
// - `tools`: tool schemas in the chat-completions format; absent means none.
// - `signal`: the caller's abort signal. Aborted before the call, nothing is
//   sent and the promise rejects with `signal.reason`. Aborted during the
//   call, `request_cancel` goes out once and the promise rejects with the
//   native answer ("Generation cancelled.") or, when the answer had already
//   arrived, with `signal.reason`.
// - `onToken`: receives every text fragment as it arrives; the fragments a
//   caller was given stay with it whatever the outcome.
//
// Resolves with a Completion {content, calls, model, usage}: the text of every
// fragment in order, the tool calls assembled from their fragments (in the
// order each call's index first appeared; arguments are text, not parsed),
// and the model and usage the native side answered.
//
// Rejects with an Error whose message is the native error text of
// `llm_stream`, INCOMPLETE_TOOL_CALL, or MISSING_END_MARKER, or with the
// abort signal's reason.
//
// The type of this function is `Complete` (types.ts); the agent runtime gets
// it as its host's `complete`.

import { CommandBridge } from "../core/bridge";
import { newId } from "../core/ids";
import { Channel } from "../core/native";
import { isObject } from "../core/values";
import type { Complete, Completion, CompletionRequest, StreamChunk, StreamResult, ToolCall, ToolCallFragment } from "./types";

export const INCOMPLETE_TOOL_CALL = "Provider returned an incomplete tool call.";

/**
 * The native side sends its end marker before it answers, and the shell ends
 * a call's channel when the answer arrives. A successful answer without the
 * marker therefore means channel messages were lost on the way: the text or a
 * tool call may be cut short, so the answer is not trusted.
 */
export const MISSING_END_MARKER = "Provider stream ended before its completion marker. Partial output was preserved.";

const EMPTY_USAGE = Object.freeze({ completion_tokens: 0, prompt_tokens: 0 });

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function failure(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

/** Text and tool calls gathered from one call's provider events. */
class Assembly {
  content = "";
  done = false;
  private readonly calls = new Map<number, ToolCall>();

  constructor(private readonly onToken?: (fragment: string) => void) {}

  /** Reads one channel message. */
  take(message: StreamChunk | unknown): void {
    if (!isObject(message)) return;
    if (message.done === true) {
      this.done = true;
      return;
    }
    const choices = Array.isArray(message.choices) ? message.choices : [];
    for (const choice of choices) {
      const delta = isObject(choice) ? choice.delta : undefined;
      if (!isObject(delta)) continue;
      if (typeof delta.content === "string") this.text(delta.content);
      if (Array.isArray(delta.tool_calls)) {
        for (const fragment of delta.tool_calls) if (isObject(fragment)) this.fragment(fragment as ToolCallFragment);
      }
    }
  }

  private text(fragment: string): void {
    this.content += fragment;
    if (!this.onToken) return;
    try {
      this.onToken(fragment);
    } catch (error) {
      // The caller's display failing must not cost the rest of the answer.
      queueMicrotask(() => {
        throw error;
      });
    }
  }

  private fragment(fragment: ToolCallFragment): void {
    const index = typeof fragment.index === "number" ? fragment.index : 0;
    const entry = this.calls.get(index) ?? { id: "", type: "function", function: { name: "", arguments: "" } };
    const id = nonEmptyText(fragment.id);
    if (id !== undefined) entry.id = id;
    const fn = isObject(fragment.function) ? fragment.function : undefined;
    const name = nonEmptyText(fn?.name);
    if (name !== undefined) entry.function.name += name;
    const args = nonEmptyText(fn?.arguments);
    if (args !== undefined) entry.function.arguments += args;
    this.calls.set(index, entry);
  }

  /** The assembled calls; a call without id or name fails the whole answer. */
  toolCalls(): ToolCall[] {
    const calls = [...this.calls.values()];
    if (calls.some((call) => call.id === "" || call.function.name === "")) throw new Error(INCOMPLETE_TOOL_CALL);
    return calls;
  }
}

export async function StreamClient({ model, messages, tools, signal, onToken }: CompletionRequest): Promise<Completion> {
  const id = newId();
  const assembly = new Assembly(onToken);
  const channel = new Channel<StreamChunk>();
  let closed = false;
  let wake: (() => void) | undefined;
  channel.onmessage = (message) => {
    assembly.take(message);
    if (assembly.done) wake?.();
  };
  channel.onend = () => {
    closed = true;
    wake?.();
  };

  if (signal.aborted) {
    channel.end();
    throw signal.reason;
  }

  const cancel = () => {
    CommandBridge("request_cancel", { id }).catch(() => {});
  };
  signal.addEventListener("abort", cancel, { once: true });
  let stopWaiting: (() => void) | undefined;
  try {
    let result: StreamResult;
    try {
      result = await CommandBridge("llm_stream", {
        id,
        provider: model.provider,
        model: model.id,
        messages,
        tools: tools ?? null,
        onData: channel,
      });
    } catch (error) {
      throw failure(error);
    }
    if (signal.aborted) throw signal.reason;
    if (!assembly.done && !closed) {
      await new Promise<void>((resolve, reject) => {
        const aborted = () => reject(signal.reason);
        stopWaiting = () => signal.removeEventListener("abort", aborted);
        wake = () => {
          stopWaiting?.();
          resolve();
        };
        signal.addEventListener("abort", aborted, { once: true });
        // Both can have happened while this promise was being built.
        if (assembly.done || closed) wake();
        else if (signal.aborted) aborted();
      });
    }
    if (!assembly.done) throw new Error(MISSING_END_MARKER);
    const calls = assembly.toolCalls();
    const answer: Partial<StreamResult> = isObject(result) ? result : {};
    return {
      content: assembly.content,
      calls,
      model: typeof answer.model === "string" ? answer.model : model.id,
      usage: isObject(answer.usage) ? answer.usage : { ...EMPTY_USAGE },
    };
  } finally {
    signal.removeEventListener("abort", cancel);
    stopWaiting?.();
    // Releases the channel when the call never reached the shell.
    channel.end();
  }
}

// The agent runtime's host takes the client as `complete`.
StreamClient satisfies Complete;
