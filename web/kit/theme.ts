// The theme setting resolved to what the page shows, following the system's
// appearance live while the setting is "system".

import type { Theme } from "../core/settings";
import type { AppStoreApi } from "../core/store";

export type ResolvedTheme = "light" | "dark";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function resolveTheme(theme: Theme | string, systemDark: boolean): ResolvedTheme {
  if (theme === "system") return systemDark ? "dark" : "light";
  return theme === "dark" ? "dark" : "light";
}

type MediaQuery = Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener">;

function openQuery(): MediaQuery | undefined {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : undefined;
}

/** Applies `theme` now and on every change of the system appearance; returns the function that stops following. */
export function followTheme(theme: Theme | string, store: AppStoreApi, media: MediaQuery | undefined = openQuery()): () => void {
  const apply = () => {
    const resolved = resolveTheme(theme, media?.matches === true);
    document.documentElement.setAttribute("data-theme", resolved);
    if (store.getState().resolvedTheme !== resolved) store.setState({ resolvedTheme: resolved });
  };
  apply();
  media?.addEventListener("change", apply);
  return () => media?.removeEventListener("change", apply);
}
