// The application state: what the screens share, its initial value and the
// pure rules the actions and the screens apply to it.

import { defaultSettings, type Settings } from "./settings";
import type {
  ApprovalRequest,
  CloneJob,
  CloudInfo,
  CredentialStatus,
  CredentialStorage,
  FileText,
  GithubProfile,
  ModelRecord,
  ReadyClone,
  SessionRecord,
} from "./types";

export type PageId = "workspace" | "chat" | "models" | "agents" | "repositories" | "settings" | "usage" | "history";

export interface AppData {
  ready: boolean;
  loginOpen: boolean;
  page: PageId | string;
  error?: string;
  notice?: string;
  commandPalette: boolean;
  onboardingOpen: boolean;
  resolvedTheme: "light" | "dark";

  settings: Settings;
  /** False until a settings record was read from storage; a save then reads it first. */
  settingsLoaded: boolean;
  credentials: Partial<CredentialStatus>;
  credentialStorage: Partial<CredentialStorage>;
  githubUser?: GithubProfile;
  models: ModelRecord[];

  sessions: SessionRecord[];
  sessionId?: string;
  busy: boolean;
  sending: boolean;
  streaming: Record<string, string>;
  typedAhead: string;
  taskDraft: string;
  approvals: ApprovalRequest[];
  stopRequested: number;

  workspace?: string;
  cloud?: CloudInfo;
  opening: boolean;
  choosing: boolean;
  drafting: boolean;
  files: FileText[];
  activeFile?: string;
  dirty: Record<string, string>;

  terminalOpen: boolean;
  terminals: string[];
  terminalId?: string;

  cloning?: CloneJob;
  cloned: ReadyClone[];
  githubConnect?: { sessionOnly: boolean };
}

export const CLOUD_PREFIX = "cloud://";
export const MODELS_STALE_MS = 240_000;
export const SESSION_SAVE_DELAY_MS = 200;
export const AUTH_LOST =
  "Your GitHub sign-in is no longer valid. Sign in again to continue; your staged changes are still here.";
export const CLONE_CANCELLED = "Clone cancelled.";

const UNFINISHED_SESSION = new Set(["running", "planning", "waiting"]);
const UNFINISHED_AGENT = new Set(["running", "waiting", "queued"]);

/** A new dictionary without inherited keys holding the object's own entries. */
export function dictionaryOf(entries: object): Record<string, string> {
  return Object.assign(Object.create(null) as Record<string, string>, entries);
}

/** True when the catalogue must be read again before it is relied on. */
export function modelsStale(models: readonly ModelRecord[], now: number = Date.now()): boolean {
  return models.length === 0 || models.some((model) => now - model.verifiedAt > MODELS_STALE_MS);
}

export function isCloudWorkspace(workspace: string | undefined): workspace is string {
  return typeof workspace === "string" && workspace.startsWith(CLOUD_PREFIX);
}

/**
 * Service addresses are compared as the native side compares them: trailing
 * slashes removed, ASCII letters folded (and nothing else).
 */
export function serviceAddressKey(url: string): string {
  return url.replace(/\/+$/, "").replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

/** Why the workspace cannot be switched right now, or undefined. */
export function switchBlocker(state: AppData): string | undefined {
  if (state.busy || state.sending) return "Stop the current task before switching workspaces.";
  if (state.opening) return "Wait for the workspace to finish opening.";
  if (Object.keys(state.dirty).length > 0) return "Save your open files before switching workspaces.";
  return undefined;
}

/** A finished clone opens by itself only when nothing the user is doing would be interrupted. */
export function autoOpenBlocked(state: AppData): boolean {
  return (
    switchBlocker(state) !== undefined ||
    state.page !== "repositories" ||
    state.drafting ||
    state.taskDraft !== "" ||
    state.terminals.length > 0 ||
    state.choosing
  );
}

export function workspaceReset(workspace: string): Partial<AppData> {
  return {
    workspace,
    files: [],
    activeFile: undefined,
    dirty: dictionaryOf({}),
    page: "workspace",
    sessionId: undefined,
    taskDraft: "",
    terminals: [],
    terminalId: undefined,
  };
}

export function workspaceCleared(): Partial<AppData> {
  return {
    workspace: undefined,
    cloud: undefined,
    files: [],
    activeFile: undefined,
    dirty: dictionaryOf({}),
    terminals: [],
    terminalId: undefined,
  };
}

/** What the last run left unfinished shows as interrupted or cancelled (in memory only). */
export function markUnfinished(sessions: SessionRecord[]): SessionRecord[] {
  return sessions.map((session) => ({
    ...session,
    status: UNFINISHED_SESSION.has(session.status) ? "interrupted" : session.status,
    agents: Array.isArray(session.agents)
      ? session.agents.map((agent) => (UNFINISHED_AGENT.has(agent?.status) ? { ...agent, status: "cancelled" } : agent))
      : session.agents,
  }));
}

export function initialData(): AppData {
  return {
    ready: false,
    loginOpen: false,
    page: "workspace",
    commandPalette: false,
    onboardingOpen: false,
    resolvedTheme: "light",
    settings: { ...defaultSettings },
    settingsLoaded: false,
    credentials: {},
    credentialStorage: {},
    models: [],
    sessions: [],
    busy: false,
    sending: false,
    streaming: {},
    typedAhead: "",
    taskDraft: "",
    approvals: [],
    stopRequested: 0,
    opening: false,
    choosing: false,
    drafting: false,
    files: [],
    dirty: dictionaryOf({}),
    terminalOpen: false,
    terminals: [],
    cloned: [],
  };
}
