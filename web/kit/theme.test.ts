import { followTheme } from "./theme";
import { createAppStore } from "../app/store";

function fakeMedia(matches: boolean) {
  const listeners = new Set<() => void>();
  return {
    matches,
    addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
    flip(next: boolean) {
      this.matches = next;
      listeners.forEach((listener) => listener());
    },
    listeners,
  };
}

afterEach(() => document.documentElement.removeAttribute("data-theme"));

test("system follows the appearance live until the setting changes", () => {
  const store = createAppStore();
  const media = fakeMedia(false);
  const stop = followTheme("system", store, media as unknown as MediaQueryList);
  expect(document.documentElement.dataset.theme).toBe("light");
  media.flip(true);
  expect(document.documentElement.dataset.theme).toBe("dark");
  expect(store.getState().resolvedTheme).toBe("dark");
  stop();
  expect(media.listeners.size).toBe(0);
});

test.each([
  ["light", true, "light"],
  ["dark", false, "dark"],
])("%s ignores a system appearance of dark=%s", (theme, systemDark, resolved) => {
  const store = createAppStore();
  const media = fakeMedia(systemDark);
  followTheme(theme, store, media as unknown as MediaQueryList);
  media.flip(!systemDark);
  expect(document.documentElement.dataset.theme).toBe(resolved);
  expect(store.getState().resolvedTheme).toBe(resolved);
});
