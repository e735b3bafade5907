// The records of a model call: what the agent sends, what the provider streams
// back on the call's channel, what the command answers, and what the stream
// client assembles from all of it.

import type { ChatMessage, ModelRecord, StreamResult, ToolCall } from "../core/types";

export type { ChatMessage, ModelRecord, StreamResult, ToolCall };

/** A tool-call fragment inside a streamed delta; every member may be missing. */
export interface ToolCallFragment {
  index?: number;
  id?: string | null;
  type?: string;
  function?: { name?: string | null; arguments?: string | null } | null;
}

/** The end marker the native side sends once after the provider's own end. */
export interface StreamEnd {
  done: true;
}

/**
 * One message on the `llm_stream` channel: a provider event exactly as the
 * provider sent it (OpenAI-compatible: `choices[].delta` with `content` and
 * `tool_calls` fragments, sometimes `model` and `usage`), or the end marker.
 */
export type StreamChunk =
  | StreamEnd
  | {
      choices?: { index?: number; delta?: { content?: string | null; tool_calls?: ToolCallFragment[] | null } | null }[];
      model?: string;
      usage?: Record<string, unknown> | null;
      [key: string]: unknown;
    };

/** The assembled answer of one model call. */
export interface Completion {
  /** Every text fragment, in arrival order; empty when there was none. */
  content: string;
  /** The assembled tool calls, in the order their index first appeared. */
  calls: ToolCall[];
  /** The model the provider reported (the requested id when it reported none). */
  model: string;
  /** The provider's last usage object, unchanged. */
  usage: Record<string, unknown>;
}

/** A tool schema in the chat-completions format; forwarded unchanged. */
export type ToolSchema = Record<string, unknown>;

/** What one model call needs. */
export interface CompletionRequest {
  /** Only `provider` and `id` are used. */
  model: Pick<ModelRecord, "provider" | "id">;
  messages: ChatMessage[];
  /** Absent means no tools (sent as null). */
  tools?: ToolSchema[] | null;
  /** Owned by the caller; aborting it cancels the request natively. */
  signal: AbortSignal;
  /** Receives each text fragment as it arrives. */
  onToken?: (fragment: string) => void;
}

/** The shape of the stream client, as the agent runtime's host receives it. */
export type Complete = (request: CompletionRequest) => Promise<Completion>;

/** The router's choice. */
export interface RouteChoice {
  model: ModelRecord;
  reason: string;
}
