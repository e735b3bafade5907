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
  RunState,
  SessionRecord,
  SourceControlState,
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
  /** The state of the task that runs now; absent while none does (a plain chat is no task). */
  agentRun?: RunState;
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

  sourceControl: SourceControlState;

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
/** Sent once by the native side after it set an unreadable settings record aside. */
export const SETTINGS_RESET_EVENT = "settings-reset";
export const SETTINGS_RESET = "Your settings could not be read and were reset to the defaults. The old text was kept.";

/** Sent once by the native side when the last project folder was not reopened at start. */
export const WORKSPACE_NOT_REOPENED_EVENT = "workspace-not-reopened";
export const WORKSPACE_NOT_REOPENED = "The last project folder could not be reopened.";

/** The sentence of a notice the native side sends ({message}), or `fallback`. */
export function nativeNotice(payload: unknown, fallback: string): string {
  const message = payload !== null && typeof payload === "object" ? (payload as { message?: unknown }).message : undefined;
  return typeof message === "string" && message.trim() !== "" ? message : fallback;
}

/** The notice for a settings reset: the native side's sentence (it names where the old text is), or ours. */
export function settingsResetNotice(payload: unknown): string {
  return nativeNotice(payload, SETTINGS_RESET);
}
/** The most session events kept; older ones fall off the front. */
export const SESSION_EVENTS_KEPT = 2_000;
/**
 * The size a saved session's JSON text is fitted to. The native side refuses
 * a text over 8,000,000 bytes; its writer escapes a little differently from
 * JSON.stringify, so the front end leaves itself some room below that.
 */
export const SESSION_SAVE_BYTES = 7_800_000;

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

/** Refuses a workspace switch that would interrupt the user (see `switchBlocker`). */
export function throwIfBlocked(state: AppData): void {
  const blocker = switchBlocker(state);
  if (blocker) throw new Error(blocker);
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

export function initialSourceControl(): SourceControlState {
  return {
    open: false,
    text: "",
    branchName: "quorvane/",
    commitMessage: "",
    working: false,
    grantOpen: false,
    reviewOpen: false,
  };
}

/**
 * The panel's text and repository state as the current workspace sees them:
 * what was read in another workspace is never shown in this one.
 */
export function sourceControlRead(state: Pick<AppData, "sourceControl" | "workspace">): {
  text: string;
  git?: SourceControlState["git"];
} {
  const panel = state.sourceControl;
  if (panel.readIn !== state.workspace) return { text: "" };
  return panel.git ? { text: panel.text, git: panel.git } : { text: panel.text };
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
    sourceControl: initialSourceControl(),
  };
}

/** The length in bytes of a text's UTF-8 form (a lone surrogate counts as U+FFFD). */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

/**
 * The session as it can be saved, with its JSON text: when that text is over
 * the limit, its oldest events are left out until it fits, so a long task can
 * always be stored. Messages and agents stay whole; a session too large
 * without any events is answered as it is, for the native side to refuse.
 * The text is the one that measured it, so the save sends it as it is.
 */
export function fittedForSave(
  session: SessionRecord,
  limit: number = SESSION_SAVE_BYTES,
): { session: SessionRecord; text: string } {
  const events = Array.isArray(session.events) ? session.events : [];
  const text = JSON.stringify(session);
  const whole = utf8Length(text);
  if (whole <= limit || events.length === 0) return { session, text };
  // Each event costs its own text and one separating comma.
  const sizes = events.map((event) => utf8Length(JSON.stringify(event)) + 1);
  let size = whole;
  let drop = 0;
  while (drop < events.length && size > limit) {
    size -= sizes[drop] as number;
    drop += 1;
  }
  const fitted = { ...session, events: events.slice(drop) };
  return { session: fitted, text: JSON.stringify(fitted) };
}

/** The session as it can be saved (see `fittedForSave`). */
export function fitForSave(session: SessionRecord, limit: number = SESSION_SAVE_BYTES): SessionRecord {
  return fittedForSave(session, limit).session;
}
