// The holder of the one open cloud workspace. Opening, closing and wiping
// run one after the other through one queue, so a sign-out's wipe can never
// interleave with an opening; subscribers hear of every change of the
// current workspace and of nothing else.

import { CLOUD_PREFIX } from "../core/state";
import type { CloudHost, CloudInfo, CloudOpened, CloudRegistry } from "../core/types";
import { DesktopTransport } from "./desktop";
import { openKvStore, type KvStore } from "./kv";
import type { CloudTransport } from "./transport";
import { CloudWorkspace, type CloudDeps } from "./workspace";

export const NO_WORKSPACE = "No cloud workspace is open.";

export interface WorkspaceRegistry extends CloudRegistry {
  reset(): Promise<CloudInfo>;
  resolveConflict(path: string, choice: "mine" | "discard"): Promise<CloudInfo>;
  /** The open workspace, if any. */
  current(): CloudWorkspace | undefined;
}

export interface RegistryOptions {
  /** The store of every saved cloud state; made on first use when not given. */
  kv?: () => KvStore;
  transport?: () => CloudTransport;
  locks?: () => LockManager | undefined;
  /** Handed to each workspace: the clock, the random source, the rate-limit wait. */
  workspace?: Pick<CloudDeps, "now" | "random" | "wait">;
}

type Listener = (info: CloudInfo | undefined) => void;

export function createCloudRegistry(options: RegistryOptions = {}): WorkspaceRegistry {
  let open: CloudWorkspace | undefined;
  let store: KvStore | undefined;
  let queue: Promise<unknown> = Promise.resolve();
  const listeners = new Set<Listener>();

  const kv = () => (store ??= (options.kv ?? (() => openKvStore()))());
  const tell = (info: CloudInfo | undefined) => {
    for (const listener of [...listeners]) listener(info);
  };

  // Each queued step starts once the one before it is over, however that ended.
  const queued = <T>(step: () => Promise<T>): Promise<T> => {
    const run = queue.then(step, step);
    queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  };

  const closeOpen = async () => {
    const workspace = open;
    if (!workspace) return;
    open = undefined;
    await workspace.close();
    tell(undefined);
  };

  const opening = async (repo: string, host: CloudHost): Promise<CloudOpened> => {
    // The same repository's lock must be free before it is taken again.
    if (open && open.repo.fullName.toLowerCase() === repo.toLowerCase()) await closeOpen();
    const transport = (options.transport ?? (() => new DesktopTransport()))();
    // Set once the opening has succeeded; changes during start-up are nobody's news yet.
    const made: { workspace?: CloudWorkspace } = {};
    let workspace: CloudWorkspace;
    try {
      workspace = await CloudWorkspace.open(repo, {
        ...options.workspace,
        transport,
        kv: kv(),
        settings: () => host.settings(),
        onAuthLost: () => host.onAuthLost(),
        onChange: (info) => {
          if (made.workspace !== undefined && open === made.workspace) tell(info);
        },
        locks: options.locks ? options.locks() : globalThis.navigator?.locks,
      });
    } catch (error) {
      try {
        transport.close();
      } catch {
        // The opening's own failure is the one that matters.
      }
      throw error;
    }
    made.workspace = workspace;
    const previous = open;
    open = workspace;
    if (previous) await previous.close();
    const info = workspace.info();
    tell(info);
    return { workspace: CLOUD_PREFIX + workspace.repo.fullName, info, handlers: workspace.handlers };
  };

  return {
    open: (repo, host) => queued(() => opening(repo, host)),
    close: () => queued(closeOpen),
    wipe: () =>
      queued(async () => {
        await closeOpen();
        await kv().clear();
      }),
    cancel: () => open?.cancel(),
    reset: () => (open ? open.reset() : Promise.reject(new Error(NO_WORKSPACE))),
    resolveConflict: (path, choice) => (open ? open.resolveConflict(path, choice) : Promise.reject(new Error(NO_WORKSPACE))),
    current: () => open,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/** The page's registry: over IndexedDB, the web view's Web Locks and the native commands. */
export const cloudRegistry: WorkspaceRegistry = createCloudRegistry();
