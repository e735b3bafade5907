// How components read the application store: through a selector of the
// slice they show, so a change elsewhere (a streamed token) does not render
// them again. A selector that builds an object or array goes through
// `useShallow`, which compares the parts instead of the new wrapper.

import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { AppStore, type AppState } from "../core/store";

export function useApp<T>(selector: (state: AppState) => T): T {
  return useStore(AppStore, selector);
}

/** Several keys at once, compared key by key. */
export function useAppPick<K extends keyof AppState>(...keys: K[]): Pick<AppState, K> {
  return useStore(
    AppStore,
    useShallow((state: AppState) => {
      const picked = {} as Pick<AppState, K>;
      for (const key of keys) picked[key] = state[key];
      return picked;
    }),
  );
}
