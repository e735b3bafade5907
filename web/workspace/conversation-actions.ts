// What the conversation view and the history page do to the sessions that
// is not drawing: a new chat, the kind a session record names, and the
// export of a conversation as Markdown.

import { CommandBridge } from "../core/bridge";
import type { AppStoreApi } from "../core/store";
import type { SessionKind, SessionRecord } from "../core/types";
import { exportMarkdown, exportName } from "./conversation";

export function startChat(store: AppStoreApi): void {
  const state = store.getState();
  try {
    state.newSession("chat");
  } catch (error) {
    state.report(error);
  }
}

export function sessionKind(kind: string): SessionKind {
  return kind === "code" ? "code" : "chat";
}

export async function exportConversation(store: AppStoreApi, session: SessionRecord): Promise<void> {
  const saved = await CommandBridge("conversation_export", {
    name: exportName(session.id),
    content: exportMarkdown(session.messages),
  });
  if (saved === true) store.getState().set({ notice: "Conversation exported." });
}
