// What the model library lists and how it writes a record's figures. No
// rendering here: the page builds its rows from these.

import type { Settings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import { familyOf, modelKey, priceValue, searchLibrary } from "./catalog";

export type LibraryTab = "all" | "favorites" | "tools" | "reasoning" | "vision";

export const LIBRARY_TABS: readonly { id: LibraryTab; label: string }[] = [
  { id: "all", label: "All models" },
  { id: "favorites", label: "Favorites" },
  { id: "tools", label: "Tool calling" },
  { id: "reasoning", label: "Reasoning" },
  { id: "vision", label: "Vision" },
];

export const PROVIDER_FILTERS: readonly { id: string; label: string }[] = [
  { id: "all", label: "All providers" },
  { id: "openrouter", label: "OpenRouter" },
  { id: "nvidia", label: "NVIDIA" },
];

export interface LibraryFilter {
  query: string;
  tab: LibraryTab;
  /** "all" or a provider name. */
  provider: string;
  /** "all" or a family name. */
  family: string;
}

export const ALL_MODELS: LibraryFilter = Object.freeze({ query: "", tab: "all", provider: "all", family: "all" });

/** The library's rows: the search, then the provider, family and tab filters, in the loaded order. */
export function libraryList(models: readonly ModelRecord[], settings: Settings, filter: LibraryFilter): ModelRecord[] {
  const favorites = new Set(settings.favorites);
  return searchLibrary(models, settings, filter.query).filter((model) => {
    if (filter.provider !== "all" && model.provider !== filter.provider) return false;
    if (filter.family !== "all" && familyOf(model.id) !== filter.family) return false;
    if (filter.tab === "all") return true;
    if (filter.tab === "favorites") return favorites.has(modelKey(model));
    return Array.isArray(model.capabilities) && model.capabilities.includes(filter.tab);
  });
}

/** A context window in thousands of tokens, to the nearest thousand (131072 is "131k"); below 1000 the number itself. */
export function formatContext(tokens: number): string {
  if (!Number.isFinite(tokens)) return "";
  return tokens >= 1000 ? `${Math.round(tokens / 1000)}k` : String(tokens);
}

export function accessLabel(access: string): string {
  return access === "developer" ? "Developer access" : String(access).toUpperCase();
}

function perMillion(member: unknown): string | undefined {
  const price = priceValue(member);
  return price === undefined ? undefined : (price * 1_000_000).toFixed(2);
}

/** The listed prices of a paid record per million tokens, or undefined when it has none to show. */
export function priceLine(model: ModelRecord): string | undefined {
  if (model.access !== "paid") return undefined;
  const pricing = model.pricing !== null && typeof model.pricing === "object" ? (model.pricing as Record<string, unknown>) : {};
  const prompt = perMillion(pricing.prompt);
  const completion = perMillion(pricing.completion);
  if (prompt === undefined || completion === undefined) return undefined;
  return `$${prompt} / $${completion} per 1M`;
}

export const DESCRIPTION_CHARACTERS = 140;

/** The first characters of a description, never cutting a character in two. */
export function shortDescription(text: string): string {
  const characters = Array.from(text ?? "");
  return characters.length <= DESCRIPTION_CHARACTERS ? text : characters.slice(0, DESCRIPTION_CHARACTERS).join("");
}

/** The sentence shown after choosing a model in the library. */
export function selectedNotice(model: ModelRecord): string {
  return Array.isArray(model.capabilities) && model.capabilities.includes("tools")
    ? `Selected ${model.name}.`
    : `Selected ${model.name} for chat. It has no tool calling, so coding tasks need another model.`;
}
