// The sessions' part of the store: starting one, changing it (saved a moment
// later, one timer per session), saving and deleting it.

import { newId } from "../core/ids";
import { fittedForSave, SESSION_SAVE_DELAY_MS } from "../core/state";
import type { AppSlice, AppState, StoreDeps } from "../core/store";
import type { SessionRecord } from "../core/types";

export type SessionsSlice = Pick<AppState, "newSession" | "updateSession" | "saveSession" | "deleteSession">;

export function createSessionsSlice({ storage, now }: StoreDeps): AppSlice<SessionsSlice> {
  return (set, get) => {
    const saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
    // Sessions whose delete is on its way, and whether a save came due
    // meanwhile: saved then, the session would be stored again after the delete.
    const deleting = new Map<string, boolean>();

    // One timer per session: it saves the session as it stands when it fires.
    const scheduleSave = (id: string) => {
      const pending = saveTimers.get(id);
      if (pending !== undefined) clearTimeout(pending);
      saveTimers.set(
        id,
        setTimeout(() => {
          saveTimers.delete(id);
          if (deleting.has(id)) {
            deleting.set(id, true);
            return;
          }
          get()
            .saveSession(id)
            .catch((error: unknown) => get().report(error));
        }, SESSION_SAVE_DELAY_MS),
      );
    };

    return {
      newSession: (kind) => {
        const state = get();
        if (state.busy) throw new Error("Stop the current task before starting another session.");
        const session: SessionRecord = {
          id: newId(),
          title: kind === "chat" ? "New conversation" : "New task",
          kind,
          updated: now(),
          ...(state.workspace ? { workspace: state.workspace } : {}),
          messages: [],
          agents: [],
          events: [],
          status: "ready",
        };
        set({
          sessions: [session, ...state.sessions],
          sessionId: session.id,
          page: kind === "chat" ? "chat" : "workspace",
          streaming: {},
        });
        return session;
      },

      updateSession: (id, patch) => {
        const sessions = get().sessions;
        if (!sessions.some((session) => session.id === id)) return;
        set({
          sessions: sessions.map((session) => (session.id === id ? { ...session, ...patch, updated: now() } : session)),
        });
        scheduleSave(id);
      },

      saveSession: async (id) => {
        const session = get().sessions.find((entry) => entry.id === id);
        if (!session) return;
        const fitted = fittedForSave(session);
        await storage.saveSession(fitted.session, fitted.text);
      },

      deleteSession: async (id) => {
        const state = get();
        if (state.busy && state.sessionId === id) throw new Error("Stop the current task before deleting its session.");
        // A save still waiting would store the session again after the delete.
        const pending = saveTimers.get(id);
        if (pending !== undefined) clearTimeout(pending);
        saveTimers.delete(id);
        deleting.set(id, false);
        try {
          await storage.deleteSession(id);
        } catch (error) {
          // The session stays; the changes that were waiting are still saved.
          const due = deleting.get(id) === true;
          deleting.delete(id);
          if ((pending !== undefined || due) && !saveTimers.has(id)) scheduleSave(id);
          throw error;
        }
        deleting.delete(id);
        // A change made while the delete was on its way has nothing left to save.
        const late = saveTimers.get(id);
        if (late !== undefined) clearTimeout(late);
        saveTimers.delete(id);
        const after = get();
        set({
          sessions: after.sessions.filter((entry) => entry.id !== id),
          ...(after.sessionId === id ? { sessionId: undefined } : {}),
        });
      },
    };
  };
}
