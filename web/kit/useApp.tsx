// How components reach the application store. The app floor makes the one
// store at start and hands it down through `AppStoreProvider` at the root.
// A component reads it through a selector of the slice it shows, so a change
// elsewhere (a streamed token) does not render it again. A selector that
// builds an object or array goes through `useAppPick`, which compares the
// parts instead of the new wrapper. A handler that acts on the store, or
// reads it once at the moment of an event, takes it from `useAppStore`.

import { createContext, useContext, type ReactNode } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { AppState, AppStoreApi } from "../core/store";

const AppStoreContext = createContext<AppStoreApi | undefined>(undefined);

export function AppStoreProvider({ store, children }: { store: AppStoreApi; children: ReactNode }) {
  return <AppStoreContext.Provider value={store}>{children}</AppStoreContext.Provider>;
}

/** The store itself, for handlers and effects; rendering reads it through `useApp`. */
export function useAppStore(): AppStoreApi {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("The application store is read outside its provider.");
  return store;
}

export function useApp<T>(selector: (state: AppState) => T): T {
  return useStore(useAppStore(), selector);
}

/** Several keys at once, compared key by key. */
export function useAppPick<K extends keyof AppState>(...keys: K[]): Pick<AppState, K> {
  return useStore(
    useAppStore(),
    useShallow((state: AppState) => {
      const picked = {} as Pick<AppState, K>;
      for (const key of keys) picked[key] = state[key];
      return picked;
    }),
  );
}
