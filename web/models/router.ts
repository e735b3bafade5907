// Which loaded model answers a task. The router only filters and ranks: the
// native side checks price, access and capability again before sending, and
// refuses every paid model even when one got through here.

import type { Routing, Settings } from "../core/settings";
import { modelsStale } from "../core/state";
import type { ModelRecord } from "../core/types";
import { eligibilityReason, isVerifiedFree, modelKey } from "./catalog";
import type { RouteChoice } from "./types";

export const toolCallingHint =
  "Coding tasks need tool calling: choose a model tagged “Tool calling” in the model library, or ask in Chat instead.";

export const NO_MODELS_LOADED =
  "No models are loaded. Connect NVIDIA or OpenRouter in Settings, then refresh the model library.";
export const NO_MODEL_SELECTED =
  "No model is selected. Choose one in the model library, or switch routing to Free Auto.";
export const NO_NVIDIA_MODELS =
  "No NVIDIA models are loaded. Connect NVIDIA in Settings, then refresh the model library.";
export const NVIDIA_AUTO_NEEDS_ACCESS =
  "NVIDIA Auto needs NVIDIA developer access. Confirm it in Settings → Providers.";
export const NO_TOOL_CALLING_MODEL = `None of the eligible models supports tool calling. ${toolCallingHint}`;
export const NO_USABLE_MODEL =
  "None of the loaded models can be used with the current settings. Refresh the model library, confirm NVIDIA developer access in Settings if you use NVIDIA, or choose a free model.";

const MODES: readonly Routing[] = ["free-auto", "nvidia-auto", "manual"];

/** Words that make a task complex: it then prefers reasoning and a larger context. */
const COMPLEX_TASK = /architect|refactor|debug|repository|full.stack|review|security/iu;

/** Context is counted in units of this many tokens, at most MAX_CONTEXT_UNITS of them. */
const CONTEXT_UNIT = 32768;
const MAX_CONTEXT_UNITS = 8;
const PREFERENCE_TOP = 100;
const REASONING_BONUS = 8;

/** The routing mode in force; anything unknown routes as "free-auto". */
export function routingMode(settings: Pick<Settings, "routing">): Routing {
  return MODES.includes(settings.routing) ? settings.routing : "free-auto";
}

/** The settings the router judges eligibility by: Free Auto always keeps the free-only lock on. */
export function effectiveSettings(settings: Settings): Settings {
  return routingMode(settings) === "free-auto" ? { ...settings, freeOnly: true } : settings;
}

export function isComplexTask(task: string): boolean {
  return COMPLEX_TASK.test(task);
}

function hasCapability(model: ModelRecord, capability: string): boolean {
  return Array.isArray(model.capabilities) && model.capabilities.includes(capability);
}

/**
 * Why the router may not use a record now, or undefined. The catalogue's
 * eligibility rules, plus the free-only lock checked once more on its own
 * terms (a price of zero in every member; NVIDIA only with confirmed
 * developer access), so that no mode, preference or fallback can hand out
 * anything else while the lock is on, whatever a record claims.
 */
function blockReason(model: ModelRecord, settings: Settings, now: number): string | undefined {
  const reason = eligibilityReason(model, settings, now);
  if (reason || !settings.freeOnly) return reason;
  const allowed =
    model.provider === "nvidia"
      ? settings.nvidiaDeveloperAccess && model.access === "developer"
      : isVerifiedFree(model.pricing) && model.access !== "paid";
  return allowed ? undefined : `${model.name} is not verified as free, and the free-only lock is on.`;
}

/**
 * The rank of a candidate. A place in the preferred list is worth 100 less
 * its position, never less than nothing: an entry far down the list still
 * counts as preferred, it just counts for little.
 */
export function routeScore(model: ModelRecord, preferred: readonly string[], complex: boolean): number {
  const position = preferred.indexOf(modelKey(model));
  const preference = position < 0 ? 0 : Math.max(0, PREFERENCE_TOP - position);
  const context = Number.isFinite(model.context) && model.context > 0 ? model.context : 0;
  const units = Math.min(context / CONTEXT_UNIT, MAX_CONTEXT_UNITS);
  const reasoning = complex && hasCapability(model, "reasoning") ? REASONING_BONUS : 0;
  return preference + reasoning + (complex ? units : -units);
}

/** Why nothing could be chosen: the first sentence of the cascade that applies. */
export function routeFailureText(
  records: readonly ModelRecord[],
  settings: Settings,
  effective: Settings,
  needsTools: boolean,
  now: number = Date.now(),
): string {
  if (records.length === 0) return NO_MODELS_LOADED;
  const mode = routingMode(settings);
  if (mode === "manual") {
    const key = settings.model;
    if (!key) return NO_MODEL_SELECTED;
    const chosen = records.find((model) => modelKey(model) === key);
    if (!chosen) {
      return `The selected model (${key}) is not in the current catalog. Refresh the model library or choose another model.`;
    }
    const reason = blockReason(chosen, effective, now);
    if (reason) return reason;
    return `${chosen.name} does not support tool calling. ${toolCallingHint}`;
  }
  let eligible = records.filter((model) => blockReason(model, effective, now) === undefined);
  if (mode === "nvidia-auto") {
    eligible = eligible.filter((model) => model.provider === "nvidia");
    if (eligible.length === 0) return settings.nvidiaDeveloperAccess ? NO_NVIDIA_MODELS : NVIDIA_AUTO_NEEDS_ACCESS;
  }
  if (eligible.length > 0 && needsTools) return NO_TOOL_CALLING_MODEL;
  const reasons = new Set<string>();
  for (const model of records) {
    const reason = blockReason(model, effective, now);
    if (reason) reasons.add(reason);
  }
  if (reasons.size === 1) return [...reasons][0] as string;
  return NO_USABLE_MODEL;
}

/**
 * Picks the model for a task, or throws an Error whose message is the
 * sentence that tells the user why none fits.
 */
export function ModelRouter(
  records: readonly ModelRecord[],
  settings: Settings,
  task: string,
  needsTools: boolean,
  now: number = Date.now(),
): RouteChoice {
  const mode = routingMode(settings);
  const effective = effectiveSettings(settings);
  let candidates = records.filter(
    (model) => blockReason(model, effective, now) === undefined && (!needsTools || hasCapability(model, "tools")),
  );
  if (mode === "nvidia-auto") candidates = candidates.filter((model) => model.provider === "nvidia");
  if (mode === "manual") {
    const chosen = candidates.find((model) => modelKey(model) === settings.model);
    candidates = chosen ? [chosen] : [];
  }
  if (candidates.length === 0) throw new Error(routeFailureText(records, settings, effective, needsTools, now));

  const complex = isComplexTask(task);
  const preferred = Array.isArray(settings.preferred) ? settings.preferred : [];
  const ranked = candidates
    .map((model) => ({ model, score: routeScore(model, preferred, complex) }))
    // Array sort is stable: equal score and id keep the loaded order.
    .sort((a, b) => b.score - a.score || a.model.id.localeCompare(b.model.id));
  const model = (ranked[0] as { model: ModelRecord }).model;
  const reason =
    `${mode}: eligible ${model.provider} model${needsTools ? " with tool calling" : ""}; ` +
    `${complex ? "reasoning and context" : "efficient context"} and saved preferences considered. ` +
    "Pricing is checked again natively before sending.";
  return { model, reason };
}

/** Where `selectModel` reads the catalogue and settings from. */
export interface ModelSource {
  getState(): { models: ModelRecord[]; settings: Settings; refreshModels(keepOnFailure?: boolean): Promise<void> };
}

/**
 * The model for the next step of a task or chat: a catalogue older than four
 * minutes is read again first, then the router chooses from what is loaded.
 */
export async function selectModel(
  task: string,
  needsTools: boolean,
  source: ModelSource,
  now: () => number = Date.now,
): Promise<RouteChoice> {
  if (modelsStale(source.getState().models, now())) await source.getState().refreshModels();
  const { models, settings } = source.getState();
  return ModelRouter(models, settings, task, needsTools, now());
}
