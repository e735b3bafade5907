// Shared fixtures for component tests.

import { QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { createQueryClient } from "./query";
import { initialData, type AppData } from "../core/state";
import { AppStore } from "../core/store";
import type { ModelRecord } from "../core/types";
// The composed store, bound to the core's handle as the page binds it. A test
// imports the fake shell before this fixture, so the store is composed in it.
import "../app/store";

/** Puts the application store back to its initial state (the settings counted as loaded). */
export function resetStore(patch: Partial<AppData> = {}): void {
  AppStore.setState({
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

export function renderWithQueries(ui: ReactElement) {
  const client = createQueryClient();
  return { client, ...render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>) };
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
