// What the composer shows and reads that needs no rendering: the labels of
// its project and model buttons, and whether a key belongs to an input
// method's composition.

import { CLOUD_PREFIX } from "../core/state";
import type { Settings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import { modelKey } from "../models/catalog";

/** The model button's label for the routing settings and the loaded models. */
export function modelLabel(settings: Pick<Settings, "routing" | "model">, models: readonly ModelRecord[]): string {
  if (settings.routing === "manual") {
    return models.find((model) => modelKey(model) === settings.model)?.name ?? "Choose model";
  }
  return settings.routing === "nvidia-auto" ? "NVIDIA Auto" : "Free Auto";
}

/** The project button's label and title for a workspace value. */
export function projectLabel(workspace: string | undefined): { label: string; title: string } {
  if (!workspace) return { label: "Choose project", title: "Choose a project" };
  if (workspace.startsWith(CLOUD_PREFIX)) {
    const repo = workspace.slice(CLOUD_PREFIX.length);
    return { label: repo, title: repo };
  }
  const parts = workspace.split(/[/\\]/).filter((part) => part !== "");
  return { label: parts[parts.length - 1] ?? workspace, title: workspace };
}

// An input method's key, by the legacy key code: WebKit can deliver the
// Enter that commits a composition after compositionend, with isComposing
// already false but the key code still 229.
const IME_KEY_CODE = 229;

export function composing(event: globalThis.KeyboardEvent): boolean {
  return event.isComposing || event.keyCode === IME_KEY_CODE;
}
