// The query cache shared by the pages for native lists, and the one way a
// page turns a native command into a cached query.

import { QueryClient, type QueryKey } from "@tanstack/react-query";
import { CommandBridge, type CommandArgs } from "../core/bridge";

/**
 * A failed list is asked for once more, after `retryDelayMs` (the library's
 * own back-off when none is given); tests pass 0, so the retry comes at once
 * instead of after a wall-clock second.
 */
export function createQueryClient(retryDelayMs?: number): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: 1,
        refetchOnWindowFocus: false,
        ...(retryDelayMs === undefined ? {} : { retryDelay: retryDelayMs }),
      },
    },
  });
}

export const queryClient = createQueryClient();

/** Options for `useQuery` that answer `key` with the native command, fresh for `freshMs`. */
export function commandQuery<T>(key: QueryKey, command: string, args: CommandArgs | undefined, freshMs: number, enabled = true) {
  return {
    queryKey: key,
    queryFn: () => CommandBridge<T>(command, args),
    staleTime: freshMs,
    enabled,
  };
}
