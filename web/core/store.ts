// The application store's contract: the state every floor reads and the
// actions that change it. It knows nothing of React: screens read it through
// the kit's `useApp` with a selector of the slice they show; flows outside
// components use getState, setState and subscribe.
//
// The behaviour is not here. Each area keeps the slice of actions it owns
// beside its own code, and the app floor composes them into the one store
// (`web/app/store.ts`). The contract stays on the lowest floor because every
// floor reads the whole of it (a conversation reads the workspace, the
// sessions and the approvals), so its type must sit below all of them. The
// store itself is never held here: the app floor makes it at start and hands
// it down, to components through the kit's provider and to flows as a
// parameter.

import type { StateCreator, StoreApi } from "zustand/vanilla";
import type { Settings } from "./settings";
import type { AppData } from "./state";
import type { StorageApiShape } from "./storage";
import type { CloudRegistry, PreparedOperation, ReadyClone, SessionKind, SessionRecord } from "./types";

export interface AppActions {
  set(patch: Partial<AppData>): void;
  report(failure: unknown): void;
  init(): Promise<void>;
  saveSettings(patch: Partial<Settings>, confirmPaid?: boolean): Promise<void>;
  refreshAccount(): Promise<void>;
  refreshModels(keepOnFailure?: boolean): Promise<void>;
  signOut(): Promise<void>;
  openWorkspace(newName?: string): Promise<void>;
  openCloud(repo: string): Promise<void>;
  closeCloud(): Promise<void>;
  clone(repo: string, managed: boolean, task?: string): Promise<void>;
  cancelClone(): void;
  openClone(entry: ReadyClone): Promise<void>;
  newSession(kind: SessionKind): SessionRecord;
  updateSession(id: string, patch: Partial<SessionRecord>): void;
  /** Saves the session as it stands now (nothing when it no longer exists); rejects with the failure. */
  saveSession(id: string): Promise<void>;
  /** Deletes the stored session, then removes it from the list; a pending save of it is dropped first. */
  deleteSession(id: string): Promise<void>;
  ask(operation: PreparedOperation, signal?: AbortSignal): Promise<boolean>;
  decide(id: string, approved: boolean): void;
  openFile(path: string): Promise<void>;
  /** Opens the source control panel and reads the repository; a failed read becomes the panel's text. */
  openSourceControl(): Promise<void>;
  /** Reads the repository state into the panel; rejects with the failure. */
  loadGitState(): Promise<void>;
  /** Grants (true) or revokes the agent's automatic pushes for the remote shown; failures are reported. */
  setPushGrant(enabled: boolean): Promise<void>;
  sendMessage(text: string, kind: SessionKind, retryIndex?: number, takeTypedAhead?: () => string): Promise<void>;
  pauseAgent(): void;
  resumeAgent(): void;
}

export type AppState = AppData & AppActions;
export type AppStoreApi = StoreApi<AppState>;

/** What the store's actions use from outside: the test seams of `createAppStore`. */
export interface StoreDeps {
  registry: CloudRegistry;
  storage: StorageApiShape;
  inShell: boolean;
  now(): number;
}

/** One area's part of the store: the actions it owns, with the whole store to read and change. */
export type AppSlice<Slice> = StateCreator<AppState, [], [], Slice>;

export type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

export function settled<T>(promise: Promise<T>): Promise<Settled<T>> {
  return promise.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
}
