// The models' part of the store: the catalogue of every provider with a
// stored credential.

import { CommandBridge } from "../core/bridge";
import { settled, type AppSlice, type AppState, type StoreDeps } from "../core/store";
import type { ModelRecord, Provider } from "../core/types";
import { readCredentials } from "../settings/slice";

export type ModelsSlice = Pick<AppState, "refreshModels">;

const PROVIDERS: Provider[] = ["openrouter", "nvidia"];

export function createModelsSlice(deps: StoreDeps): AppSlice<ModelsSlice> {
  return (set, get) => ({
    refreshModels: async (keepOnFailure = false) => {
      if (!deps.inShell) return;
      const credentials = await readCredentials(set);
      const providers = PROVIDERS.filter((provider) => credentials[provider] === true);
      const listings = await Promise.all(
        providers.map((provider) => settled(CommandBridge("models_list", { provider }))),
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
  });
}
