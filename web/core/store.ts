// The application store: the state and the actions that change it. It
// knows nothing of React: screens read it through the kit's `useApp` with a
// selector of the slice they show; flows outside components use getState,
// setState and subscribe.

import { createStore, type StoreApi } from "zustand/vanilla";
import { CommandBridge, inDesktopShell, installOverrides } from "./bridge";
import { connectedCloud } from "./cloud";
import { CloudError, errorText } from "./errors";
import { newId } from "./ids";
import { listen } from "./native";
import { withDefaults, type Settings } from "./settings";
import {
  autoOpenBlocked,
  AUTH_LOST,
  CLONE_CANCELLED,
  CLOUD_PREFIX,
  fittedForSave,
  initialData,
  isCloudWorkspace,
  markUnfinished,
  serviceAddressKey,
  SESSION_SAVE_DELAY_MS,
  SETTINGS_RESET_EVENT,
  settingsResetNotice,
  switchBlocker,
  workspaceCleared,
  workspaceReset,
  type AppData,
} from "./state";
import { StorageApi, type StorageApiShape } from "./storage";
import type {
  ApprovalRequest,
  CloneJob,
  CloudHost,
  CloudRegistry,
  CredentialStatus,
  CredentialStorage,
  FileText,
  GithubProfile,
  ModelRecord,
  PreparedOperation,
  Provider,
  ReadyClone,
  SessionKind,
  SessionRecord,
} from "./types";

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
  sendMessage(text: string, kind: SessionKind, retryIndex?: number, takeTypedAhead?: () => string): Promise<void>;
  pauseAgent(): void;
  resumeAgent(): void;
  registerTaskFlow(flow: TaskFlow | undefined): void;
}

/** The task flow lives above the store; it plugs its send, pause and resume in here. */
export interface TaskFlow {
  sendMessage(text: string, kind: SessionKind, retryIndex?: number, takeTypedAhead?: () => string): Promise<void>;
  pauseAgent(): void;
  resumeAgent(): void;
}

export const AGENT_PAUSED = "Agent paused. The current operation will finish; the next tool waits for Resume.";
export const AGENT_RESUMED = "Agent resumed.";
export const SENDING_UNAVAILABLE = "This feature is not available in this build yet.";

export type AppState = AppData & AppActions;
export type AppStoreApi = StoreApi<AppState>;

const PROVIDERS: Provider[] = ["openrouter", "nvidia"];

export interface StoreDeps {
  registry: CloudRegistry;
  storage: StorageApiShape;
  inShell: boolean;
  now(): number;
}

type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settled<T>(promise: Promise<T>): Promise<Settled<T>> {
  return promise.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
}

export function createAppStore(overrides: Partial<StoreDeps> = {}): AppStoreApi {
  const deps: StoreDeps = {
    registry: connectedCloud,
    storage: StorageApi,
    inShell: inDesktopShell,
    now: () => Date.now(),
    ...overrides,
  };
  const { registry, storage } = deps;
  const saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
  // Sessions whose delete is on its way, and whether a save came due
  // meanwhile: saved then, the session would be stored again after the delete.
  const deleting = new Map<string, boolean>();
  let cloudOpen = false;
  let hearsSettingsReset = false;
  let settingsResets = 0;
  let settingsResetText = "";
  let taskFlow: TaskFlow | undefined;
  // Settings saves run one after another, each on the record the previous
  // one left, so two quick changes cannot undo each other.
  let settingsChain: Promise<unknown> = Promise.resolve();
  const fileReads = new Map<string, Promise<FileText>>();

  const store = createStore<AppState>()((set, get) => {
    const throwIfBlocked = () => {
      const blocker = switchBlocker(get());
      if (blocker) throw new Error(blocker);
    };

    const readCredentials = async () => {
      const [credentials, credentialStorage] = await Promise.all([
        CommandBridge<CredentialStatus>("credential_status"),
        CommandBridge<CredentialStorage>("credential_storage"),
      ]);
      set({ credentials, credentialStorage });
      return credentials;
    };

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

    const cloudHost = (): CloudHost => ({
      settings: () => get().settings,
      onAuthLost: () => {
        const state = get();
        set({
          loginOpen: true,
          error: AUTH_LOST,
          notice: undefined,
          githubUser: undefined,
          credentials: { ...state.credentials, github: false },
          stopRequested: state.stopRequested + 1,
        });
      },
    });

    return {
      ...initialData(),

      set: (patch) => set(patch),

      report: (failure) => {
        const patch: Partial<AppData> = { error: errorText(failure), notice: undefined };
        if (failure instanceof CloudError && failure.code === "unauthenticated") patch.loginOpen = true;
        set(patch);
      },

      init: async () => {
        if (deps.inShell && !hearsSettingsReset) {
          // The shell sends it beside the settings answer, so the page must
          // be listening before it asks; it comes once per record set aside.
          hearsSettingsReset = true;
          listen(SETTINGS_RESET_EVENT, (payload) => {
            settingsResets += 1;
            settingsResetText = settingsResetNotice(payload);
            set({ notice: settingsResetText });
          });
        }
        const resetsBefore = settingsResets;
        const failures: unknown[] = [];
        try {
          const inShell = deps.inShell;
          const [settings, sessions, workspace, credentials, credentialStorage] = await Promise.all([
            settled(storage.settings()),
            settled(storage.sessions()),
            settled(inShell ? CommandBridge<string | null>("workspace_current") : Promise.resolve(null)),
            settled<Partial<CredentialStatus>>(inShell ? CommandBridge("credential_status") : Promise.resolve({})),
            settled<Partial<CredentialStorage>>(inShell ? CommandBridge("credential_storage") : Promise.resolve({})),
          ]);
          // Every load that succeeded is applied; the first failure is shown.
          const patch: Partial<AppData> = { ready: true };
          if (settings.ok) {
            patch.settings = withDefaults(settings.value);
            patch.settingsLoaded = true;
          } else failures.push(settings.error);
          if (sessions.ok) patch.sessions = markUnfinished(Array.isArray(sessions.value) ? sessions.value : []);
          else failures.push(sessions.error);
          if (workspace.ok) patch.workspace = workspace.value || undefined;
          else failures.push(workspace.error);
          if (credentials.ok) {
            patch.credentials = credentials.value ?? {};
            patch.loginOpen = inShell && patch.credentials.github !== true;
          } else failures.push(credentials.error);
          if (credentialStorage.ok) patch.credentialStorage = credentialStorage.value ?? {};
          else failures.push(credentialStorage.error);
          set(patch);

          // The refreshes start only from a credential record that was read.
          const loaded: Partial<CredentialStatus> | undefined = credentials.ok ? (credentials.value ?? {}) : undefined;
          if (loaded?.github === true) get().refreshAccount().catch((error: unknown) => get().report(error));
          if (loaded && (loaded.github === true || loaded.nvidia === true || loaded.openrouter === true)) {
            try {
              await get().refreshModels();
            } catch (error) {
              failures.push(error);
            }
          }
        } catch (error) {
          failures.push(error);
        }
        if (failures.length > 0) {
          get().report(failures[0]);
          // The failure of another load shows beside the notice that the
          // settings were reset; it does not replace it.
          if (settingsResets !== resetsBefore) set({ notice: settingsResetText });
        }
        if (!get().ready) set({ ready: true });
      },

      saveSettings: async (patch, confirmPaid = false) => {
        const saved = settingsChain.then(async () => {
          if (!get().settingsLoaded) {
            // The stored record was never read: saving over the defaults would
            // replace what the user has, so read it first.
            const stored = await storage.settings();
            set({ settings: withDefaults(stored), settingsLoaded: true });
          }
          const previous = get().settings;
          const next: Settings = { ...previous, ...patch };
          await storage.saveSettings(next, confirmPaid);
          set({ settings: next });
          return { previous, next };
        });
        settingsChain = saved.catch(() => undefined);
        const { previous, next } = await saved;
        if (serviceAddressKey(previous.githubServiceUrl) !== serviceAddressKey(next.githubServiceUrl)) {
          // The native save has signed GitHub out already.
          await get().refreshAccount();
        }
      },

      refreshAccount: async () => {
        if (!deps.inShell) return;
        const credentials = await readCredentials();
        if (credentials.github !== true) {
          set({ githubUser: undefined });
          return;
        }
        const profile = await CommandBridge<GithubProfile>("github_profile");
        set({ githubUser: profile });
      },

      refreshModels: async (keepOnFailure = false) => {
        if (!deps.inShell) return;
        const credentials = await readCredentials();
        const providers = PROVIDERS.filter((provider) => credentials[provider] === true);
        const listings = await Promise.all(
          providers.map((provider) => settled(CommandBridge<ModelRecord[]>("models_list", { provider }))),
        );
        const previous = get().models;
        const models: ModelRecord[] = [];
        let firstFailure: { error: unknown } | undefined;
        listings.forEach((listing, index) => {
          const provider = providers[index];
          if (listing.ok) {
            models.push(...(Array.isArray(listing.value) ? listing.value : []));
            return;
          }
          firstFailure ??= { error: listing.error };
          if (keepOnFailure) models.push(...previous.filter((model) => model.provider === provider));
        });
        set({ models });
        if (firstFailure) get().report(firstFailure.error);
      },

      signOut: async () => {
        await get().closeCloud();
        if (deps.inShell) await registry.wipe();
        await CommandBridge("github_sign_out");
        await get().refreshAccount();
      },

      openWorkspace: async (newName) => {
        throwIfBlocked();
        set({ choosing: true });
        try {
          const path = await CommandBridge<string | null>("workspace_open", { newName: newName ?? null });
          if (typeof path === "string" && path !== "") set(workspaceReset(path));
        } finally {
          set({ choosing: false });
        }
      },

      openCloud: async (repo) => {
        throwIfBlocked();
        set({ opening: true });
        try {
          const opened = await registry.open(repo, cloudHost());
          installOverrides(opened.handlers);
          set({ ...workspaceReset(opened.workspace), cloud: opened.info, terminalOpen: false });
        } catch (error) {
          if (!cloudOpen && isCloudWorkspace(get().workspace)) set(workspaceCleared());
          throw error;
        } finally {
          set({ opening: false });
        }
      },

      closeCloud: async () => {
        if (!isCloudWorkspace(get().workspace)) return;
        throwIfBlocked();
        const current = deps.inShell ? await CommandBridge<string | null>("workspace_current") : null;
        set({ ...workspaceCleared(), workspace: current || undefined });
      },

      clone: async (repo, managed, task = "") => {
        if (get().cloning) return;
        const job: CloneJob = { id: newId(), repo, managed, task: managed ? task.trim() : "" };
        set({ cloning: job });
        try {
          const path = await CommandBridge<string | null>("github_clone", { id: job.id, repo, managed });
          if (typeof path !== "string") return;
          const entry: ReadyClone = { repo, managed, path, task: job.task };
          set({ cloned: [...get().cloned.filter((clone) => clone.path !== path), entry] });
          const state = get();
          if (!state.cloning?.cancelled && !autoOpenBlocked(state)) await get().openClone(entry);
        } catch (error) {
          if (errorText(error) === CLONE_CANCELLED) set({ notice: CLONE_CANCELLED });
          else get().report(error);
        } finally {
          set({ cloning: undefined });
        }
      },

      cancelClone: () => {
        const job = get().cloning;
        if (!job || job.cancelled) return;
        set({ cloning: { ...job, cancelled: true } });
        CommandBridge("request_cancel", { id: job.id }).catch((error: unknown) => {
          if (get().cloning?.id === job.id) set({ cloning: job });
          get().report(error);
        });
      },

      openClone: async (entry) => {
        throwIfBlocked();
        if (!get().cloned.some((clone) => clone.path === entry.path)) return;
        set({ cloned: get().cloned.filter((clone) => clone.path !== entry.path) });
        const path = await CommandBridge<string>("workspace_open_clone", { path: entry.path });
        const patch = workspaceReset(path);
        if (entry.managed) {
          patch.taskDraft = entry.task;
          patch.notice = `${entry.repo} is ready on a new AI task branch. Review your task and press Send to start.`;
        }
        set(patch);
        if (entry.managed) get().newSession("code");
      },

      newSession: (kind) => {
        const state = get();
        if (state.busy) throw new Error("Stop the current task before starting another session.");
        const session: SessionRecord = {
          id: newId(),
          title: kind === "chat" ? "New conversation" : "New task",
          kind,
          updated: deps.now(),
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
          sessions: sessions.map((session) =>
            session.id === id ? { ...session, ...patch, updated: deps.now() } : session,
          ),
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

      ask: (operation, signal) => {
        if (signal?.aborted) return Promise.resolve(false);
        return new Promise<boolean>((resolve) => {
          let done = false;
          const onAbort = () => {
            if (done) return;
            done = true;
            set({ approvals: get().approvals.filter((entry) => entry.id !== operation.id) });
            resolve(false);
          };
          const request: ApprovalRequest = {
            ...operation,
            resolve: (approved) => {
              signal?.removeEventListener("abort", onAbort);
              if (done) return;
              done = true;
              resolve(approved);
            },
          };
          set({ approvals: [...get().approvals, request] });
          signal?.addEventListener("abort", onAbort, { once: true });
        });
      },

      decide: (id, approved) => {
        const approvals = get().approvals;
        const entry = approvals.find((request) => request.id === id);
        if (!entry) return;
        set({ approvals: approvals.filter((request) => request.id !== id) });
        entry.resolve(approved);
      },

      openFile: async (path) => {
        if (get().files.some((file) => file.path === path)) {
          set({ activeFile: path });
          return;
        }
        // A second click while the file is being read waits for the same read,
        // so one path never gets two tabs.
        const workspace = get().workspace;
        const key = `${workspace ?? ""}\n${path}`;
        let reading = fileReads.get(key);
        if (!reading) {
          reading = CommandBridge<FileText>("file_read", { path });
          fileReads.set(key, reading);
          const forget = () => fileReads.delete(key);
          reading.then(forget, forget);
        }
        const file = await reading;
        // A file of the folder that was open before a switch stays closed.
        if (get().workspace !== workspace) return;
        if (!get().files.some((entry) => entry.path === path)) set({ files: [...get().files, file] });
        set({ activeFile: path });
      },

      sendMessage: async (text, kind, retryIndex, takeTypedAhead) => {
        if (!taskFlow) throw new Error(SENDING_UNAVAILABLE);
        await taskFlow.sendMessage(text, kind, retryIndex, takeTypedAhead);
      },

      pauseAgent: () => {
        taskFlow?.pauseAgent();
        set({ notice: AGENT_PAUSED });
      },

      resumeAgent: () => {
        taskFlow?.resumeAgent();
        set({ notice: AGENT_RESUMED });
      },

      registerTaskFlow: (flow) => {
        taskFlow = flow;
      },
    };
  });

  // The registry tells the store when a cloud workspace opens, changes or
  // goes away underneath it.
  registry.subscribe((info) => {
    cloudOpen = info !== undefined;
    const state = store.getState();
    if (info) {
      if (state.workspace === CLOUD_PREFIX + info.repo) store.setState({ cloud: info });
    } else if (isCloudWorkspace(state.workspace) && !state.opening) {
      store.setState(workspaceCleared());
    }
  });

  // Leaving a cloud workspace, however it happens, hands every command back
  // to the native side before anything else can be sent.
  store.subscribe((state, previous) => {
    if (!isCloudWorkspace(previous.workspace) || isCloudWorkspace(state.workspace)) return;
    installOverrides(undefined);
    if (state.cloud) store.setState({ cloud: undefined });
    registry.close().catch(() => {});
  });

  return store;
}

export const AppStore = createAppStore();
