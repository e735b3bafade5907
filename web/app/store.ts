// The application store, composed: the state every floor shares, each
// area's slice of actions, and the boot that loads what the first screen
// shows. Nothing here makes a store on loading: the start makes the one the
// page uses and hands it down, and each test makes its own.

import { createStore } from "zustand/vanilla";
import { createSessionsSlice } from "../agent/sessions-slice";
import { createTaskSlice } from "../agent/task-slice";
import { createCloudSlice } from "../cloud/slice";
import { CommandBridge, inDesktopShell } from "../core/bridge";
import { connectedCloud } from "../core/cloud";
import { CloudError, errorText } from "../core/errors";
import { listen } from "../core/native";
import { withDefaults } from "../core/settings";
import {
  initialData,
  markUnfinished,
  nativeNotice,
  SETTINGS_RESET_EVENT,
  settingsResetNotice,
  WORKSPACE_NOT_REOPENED,
  WORKSPACE_NOT_REOPENED_EVENT,
  type AppData,
} from "../core/state";
import { StorageApi } from "../core/storage";
import { settled, type AppSlice, type AppState, type AppStoreApi, type StoreDeps } from "../core/store";
import type { CredentialStatus, CredentialStorage } from "../core/types";
import { createGithubSlice } from "../github/slice";
import { createModelsSlice } from "../models/slice";
import { createSettingsSlice } from "../settings/slice";
import { createWorkspaceSlice } from "../workspace/slice";

type BootSlice = Pick<AppState, "set" | "report" | "init">;

function createBootSlice(deps: StoreDeps): AppSlice<AppData & BootSlice> {
  return (set, get) => {
    let hearsSettingsReset = false;
    let settingsResets = 0;
    let settingsResetText = "";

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
          // Sent beside the answer to workspace_current, once per start.
          listen(WORKSPACE_NOT_REOPENED_EVENT, (payload) => set({ notice: nativeNotice(payload, WORKSPACE_NOT_REOPENED) }));
        }
        const resetsBefore = settingsResets;
        const failures: unknown[] = [];
        try {
          const { inShell, storage } = deps;
          const [settings, sessions, workspace, credentials, credentialStorage] = await Promise.all([
            settled(storage.settings()),
            settled(storage.sessions()),
            settled(inShell ? CommandBridge("workspace_current") : Promise.resolve(null)),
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
    };
  };
}

/** A store of every slice; the parameters are the seams tests replace. */
export function createAppStore(overrides: Partial<StoreDeps> = {}): AppStoreApi {
  const deps: StoreDeps = {
    registry: connectedCloud,
    storage: StorageApi,
    inShell: inDesktopShell,
    now: () => Date.now(),
    ...overrides,
  };
  // Each slice is written against the whole contract, so a missing action
  // fails the type check here.
  return createStore<AppState>()((...store) => ({
    ...createBootSlice(deps)(...store),
    ...createSettingsSlice(deps)(...store),
    ...createModelsSlice(deps)(...store),
    ...createSessionsSlice(deps)(...store),
    ...createTaskSlice()(...store),
    ...createWorkspaceSlice()(...store),
    ...createGithubSlice(deps)(...store),
    ...createCloudSlice(deps)(...store),
  }));
}

