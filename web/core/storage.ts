// The front end's facade for the settings record and the conversations.
// Inside the desktop shell every method is one native command; in an
// ordinary browser (a development server) the same data lives in local
// storage instead.

import { CommandBridge, inDesktopShell } from "./bridge";
import { JsonText } from "./native";
import type { SessionRecord } from "./types";
import { withDefaults, type Settings } from "./settings";

export interface StorageApiShape {
  settings(): Promise<Settings>;
  saveSettings(settings: Settings, confirmPaid?: boolean): Promise<void>;
  sessions(): Promise<SessionRecord[]>;
  /** `text`, when given, is the session's own JSON text, sent as it is. */
  saveSession(session: SessionRecord, text?: string): Promise<void>;
  deleteSession(id: string): Promise<void>;
}

const SETTINGS_KEY = "quorvane:settings";
const SESSIONS_KEY = "quorvane:sessions";
const KEPT_SESSIONS = 100;

const nativeStorage: StorageApiShape = {
  settings: () => CommandBridge("settings_get"),
  saveSettings: async (settings, confirmPaid = false) => {
    await CommandBridge("settings_save", { settings, confirmPaid });
  },
  sessions: () => CommandBridge("sessions_list"),
  saveSession: async (session, text) => {
    await CommandBridge("session_save", { session: text === undefined ? session : new JsonText(text) });
  },
  deleteSession: async (id) => {
    await CommandBridge("session_delete", { id });
  },
};

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}

function storedSessions(): SessionRecord[] {
  const value = readJson(SESSIONS_KEY);
  return Array.isArray(value) ? (value as SessionRecord[]) : [];
}

const browserStorage: StorageApiShape = {
  settings: async () => {
    const value = readJson(SETTINGS_KEY);
    return withDefaults(value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Partial<Settings>) : undefined);
  },
  saveSettings: async (settings) => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  },
  sessions: async () => storedSessions(),
  saveSession: async (session) => {
    const others = storedSessions().filter((entry) => entry?.id !== session.id);
    localStorage.setItem(SESSIONS_KEY, JSON.stringify([session, ...others].slice(0, KEPT_SESSIONS)));
  },
  deleteSession: async (id) => {
    localStorage.setItem(SESSIONS_KEY, JSON.stringify(storedSessions().filter((entry) => entry?.id !== id)));
  },
};

export const StorageApi: StorageApiShape = inDesktopShell ? nativeStorage : browserStorage;
