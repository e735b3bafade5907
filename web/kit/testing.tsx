// Shared fixtures for component tests.

import { QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactElement, ReactNode } from "react";
import { createQueryClient } from "./query";
import { AppStoreProvider } from "./useApp";
import { createAppStore } from "../app/store";
import { initialData, type AppData } from "../core/state";
import type { AppStoreApi, StoreDeps } from "../core/store";
import type { ModelRecord } from "../core/types";

/**
 * A store of the test's own, composed as the page composes it, in its
 * initial state with the settings counted as loaded and the patch applied.
 * A test imports the fake shell before this fixture, so the store's flows
 * reach the fake.
 */
export function testStore(patch: Partial<AppData> = {}, deps: Partial<StoreDeps> = {}): AppStoreApi {
  const store = createAppStore(deps);
  resetStore(store, patch);
  return store;
}

/** Puts a store back to its initial state (the settings counted as loaded). */
export function resetStore(store: AppStoreApi, patch: Partial<AppData> = {}): void {
  store.setState({
    ...initialData(),
    error: undefined,
    notice: undefined,
    githubUser: undefined,
    sessionId: undefined,
    workspace: undefined,
    cloud: undefined,
    activeFile: undefined,
    terminalId: undefined,
    cloning: undefined,
    githubConnect: undefined,
    settingsLoaded: true,
    ...patch,
  });
}

/** Renders as the page does: inside the store's provider and a query client of its own (a rerender keeps both). */
export function renderWithStore(ui: ReactElement, store: AppStoreApi) {
  const client = createQueryClient(0);
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppStoreProvider store={store}>
      <QueryClientProvider client={client}>{children}</QueryClientProvider>
    </AppStoreProvider>
  );
  return { client, ...render(ui, { wrapper }) };
}

/** A free model of a supported family with tool calling, as a provider's catalogue lists it. */
export function freeModel(id = "deepseek/deepseek-chat", name = "DeepSeek Chat"): ModelRecord {
  return {
    id,
    name,
    provider: "openrouter",
    family: "",
    description: "",
    context: 131_072,
    capabilities: ["tools"],
    pricing: { prompt: "0", completion: "0" },
    verifiedAt: Date.now(),
    access: "free",
  };
}
