// The settings' part of the store: saving the settings record, and reading
// which credentials are stored (the provider cards and the GitHub sign-in
// show it; the catalogue and the account are read from it).

import { CommandBridge } from "../core/bridge";
import { withDefaults, type Settings } from "../core/settings";
import { serviceAddressKey } from "../core/state";
import type { AppSlice, AppState, StoreDeps } from "../core/store";
import type { CredentialStatus } from "../core/types";

export type SettingsSlice = Pick<AppState, "saveSettings">;

/** Reads which credentials are stored, and where, into the store; answers the statuses. */
export async function readCredentials(set: (patch: Partial<AppState>) => void): Promise<Partial<CredentialStatus>> {
  const [credentials, credentialStorage] = await Promise.all([
    CommandBridge("credential_status"),
    CommandBridge("credential_storage"),
  ]);
  set({ credentials, credentialStorage });
  return credentials;
}

export function createSettingsSlice({ storage }: StoreDeps): AppSlice<SettingsSlice> {
  return (set, get) => {
    // Settings saves run one after another, each on the record the previous
    // one left, so two quick changes cannot undo each other.
    let settingsChain: Promise<unknown> = Promise.resolve();

    return {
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
    };
  };
}
