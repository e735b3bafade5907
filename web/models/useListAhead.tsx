// The list changes of `list-ahead.ts` for a component: one per list key for
// as long as the component is shown.

import { useMemo } from "react";
import { useAppStore } from "../kit/useApp";
import { listAhead, type ListChange, type ListKey } from "./list-ahead";

export function useListAhead(key: ListKey): ListChange {
  const store = useAppStore();
  return useMemo(() => listAhead(store, key), [store, key]);
}
