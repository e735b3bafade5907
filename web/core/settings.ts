// The settings record and its defaults. The defaults come from the same file
// the native side embeds, so the two tables cannot drift apart.

import defaults from "../../config/settings-defaults.json";

export type Theme = "light" | "dark" | "system";
export type Routing = "free-auto" | "nvidia-auto" | "manual";
export type Permission = "ask" | "agent" | "autonomous";
export type GithubAuthMode = "loopback" | "device";

export interface Settings {
  theme: Theme;
  freeOnly: boolean;
  routing: Routing;
  model: string;
  permission: Permission;
  favorites: string[];
  preferred: string[];
  maxIterations: number;
  maxAgents: number;
  maxOutputTokens: number;
  dailyBudget: number;
  nvidiaDeveloperAccess: boolean;
  shareWorkspace: boolean;
  onboarding: boolean;
  editorFontSize: number;
  wordWrap: boolean;
  githubClientId: string;
  githubAppSlug: string;
  githubServiceUrl: string;
  githubAuthMode: GithubAuthMode;
}

export const defaultSettings: Readonly<Settings> = Object.freeze({
  ...(defaults as Settings),
  favorites: Object.freeze([...defaults.favorites]) as unknown as string[],
  preferred: Object.freeze([...defaults.preferred]) as unknown as string[],
});

/** The defaults with `stored` laid over them key by key. */
export function withDefaults(stored: Partial<Settings> | null | undefined): Settings {
  return { ...defaultSettings, ...(stored ?? {}) };
}
