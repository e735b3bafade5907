// The front end's twins of the native catalogue rules: which ids belong to a
// supported family, which price objects are free, and why a record cannot be
// used right now. The native side checks all of it again before sending.

import type { Settings } from "../core/settings";
import type { ModelRecord } from "../core/types";

export const familyOrder = ["DeepSeek", "NVIDIA Nemotron", "Kimi", "GPT", "Gemma", "Meta Llama", "Microsoft"] as const;

/** Out of date when read more than this long ago. */
export const RECORD_MAX_AGE_MS = 300_000;
/** Out of date when stamped more than this far in the future. */
export const RECORD_MAX_SKEW_MS = 5_000;

const NON_CHAT_WORDS = [
  "embed",
  "rerank",
  "retriev",
  "guard",
  "safety",
  "shield",
  "reward",
  "clip",
  "parse",
  "paligemma",
  "kosmos",
  "florence",
  "deplot",
];

export function modelKey(model: Pick<ModelRecord, "provider" | "id">): string {
  return `${model.provider}:${model.id}`;
}

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
}

/** The supported family of a model id, or undefined. */
export function familyOf(id: string): string | undefined {
  const lower = asciiLower(id);
  if (NON_CHAT_WORDS.some((word) => lower.includes(word))) return undefined;
  const slash = lower.indexOf("/");
  if (slash < 0) return undefined;
  const vendor = lower.slice(0, slash);
  const rest = lower.slice(slash + 1);
  switch (vendor) {
    case "nvidia":
      return lower.includes("nemotron") ? "NVIDIA Nemotron" : undefined;
    case "openai":
      return rest.startsWith("gpt") ? "GPT" : undefined;
    case "google":
      return rest.startsWith("gemma") ? "Gemma" : undefined;
    case "meta":
    case "meta-llama":
      return rest.startsWith("llama") ? "Meta Llama" : undefined;
    case "microsoft":
      return "Microsoft";
    case "moonshotai":
      return "Kimi";
    case "deepseek":
    case "deepseek-ai":
      return "DeepSeek";
    default:
      return undefined;
  }
}

const PRICE_TEXT = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]?\d+)?$/i;
/** Every digit before the exponent is 0. */
const ZERO_TEXT = /^[+-]?[0.]+(?:e|$)/i;

/**
 * A price member as a non-negative finite number, or undefined. Zero only
 * when the price is exactly zero: a positive text too small for a double
 * reads as the smallest positive one, so it never passes as free.
 */
export function priceValue(member: unknown): number | undefined {
  let value: number;
  if (typeof member === "number") value = member;
  else if (typeof member === "string" && PRICE_TEXT.test(member)) {
    if (ZERO_TEXT.test(member)) return 0;
    value = Number(member);
    if (value === 0) value = Number.MIN_VALUE;
  } else return undefined;
  if (!Number.isFinite(value) || value < 0) return undefined;
  return value === 0 ? 0 : value;
}

/** True for a price object that says "free of charge" in every member. */
export function isVerifiedFree(pricing: unknown): boolean {
  if (pricing === null || typeof pricing !== "object" || Array.isArray(pricing)) return false;
  const price = pricing as Record<string, unknown>;
  if (price.prompt === null || price.prompt === undefined) return false;
  if (price.completion === null || price.completion === undefined) return false;
  const members = Object.entries(price).filter(([name]) => name !== "discount" && name !== "currency");
  return members.length >= 2 && members.every(([, member]) => priceValue(member) === 0);
}

/** Why a record cannot be used now, or undefined when it can. */
export function eligibilityReason(model: ModelRecord, settings: Settings, now: number = Date.now()): string | undefined {
  const name = model.name;
  if (!familyOf(model.id)) return `${name} is not in a supported model family.`;
  if (now - model.verifiedAt > RECORD_MAX_AGE_MS || model.verifiedAt > now + RECORD_MAX_SKEW_MS) {
    return `The catalog entry for ${name} is out of date. Refresh the model library.`;
  }
  if (model.provider === "nvidia") {
    if (!settings.nvidiaDeveloperAccess) {
      return `${name} is hosted by NVIDIA. Confirm NVIDIA developer access in Settings → Providers to use it.`;
    }
    return model.access === "developer" ? undefined : `${name} has unknown NVIDIA access.`;
  }
  if (settings.freeOnly && !isVerifiedFree(model.pricing)) {
    return `${name} is not verified as free, and the free-only lock is on.`;
  }
  if (model.access === "unknown") return `${name} has unknown pricing.`;
  return undefined;
}

export function isEligible(model: ModelRecord, settings: Settings, now: number = Date.now()): boolean {
  return eligibilityReason(model, settings, now) === undefined;
}

/**
 * The model library's list: supported models only and, while the free-only
 * lock is on, only eligible ones (judged at each record's own listing time,
 * so age never hides a record here), filtered by the search text.
 */
export function searchLibrary(models: readonly ModelRecord[], settings: Settings, query = ""): ModelRecord[] {
  const needle = query.trim().toLowerCase();
  return models.filter((model) => {
    const family = familyOf(model.id);
    if (!family) return false;
    if (settings.freeOnly && !isEligible(model, settings, model.verifiedAt)) return false;
    const haystack = [model.name, model.id, model.provider, family, model.description, ...(model.capabilities ?? [])]
      .join(" ")
      .toLowerCase();
    return haystack.includes(needle);
  });
}

export const libraryModels = searchLibrary;
