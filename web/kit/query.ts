// The query cache shared by the pages for native lists, and the one way a
// page turns a native command into a cached query.

import { QueryClient, type QueryKey } from "@tanstack/react-query";
import { CommandBridge, type CommandAnswer, type CommandArgsOf, type CommandName } from "../core/bridge";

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

// The bridge with its arguments always given, as a query passes them on.
const send = CommandBridge as <N extends CommandName>(name: N, args: CommandArgsOf<N>) => Promise<CommandAnswer<N>>;

/** Options for `useQuery` that answer `key` with the native command, fresh for `freshMs`. */
export function commandQuery<N extends CommandName>(
  key: QueryKey,
  command: N,
  args: CommandArgsOf<N>,
  freshMs: number,
  enabled = true,
) {
  return {
    queryKey: key,
    queryFn: () => send(command, args),
    staleTime: freshMs,
    enabled,
  };
}
