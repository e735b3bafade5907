// The registry of the open cloud workspace belongs to the cloud area, which
// the core cannot import: the application hands it in at start, and until
// then nothing can be open.

import type { CloudInfo, CloudRegistry } from "./types";

type Listener = (info: CloudInfo | undefined) => void;

let connected: CloudRegistry | undefined;
// Every listener of the store's side; one subscription to the real registry
// passes its reports on to them, whether they came before or after it.
const listeners = new Set<Listener>();

export function connectCloudRegistry(registry: CloudRegistry): void {
  if (connected) throw new Error("The cloud registry is connected already.");
  connected = registry;
  registry.subscribe((info) => {
    for (const listener of [...listeners]) listener(info);
  });
}

export const connectedCloud: CloudRegistry = {
  open: (repo, host) => {
    if (!connected) return Promise.reject(new Error("The cloud registry is not connected."));
    return connected.open(repo, host);
  },
  close: () => connected?.close() ?? Promise.resolve(),
  wipe: () => connected?.wipe() ?? Promise.resolve(),
  cancel: () => connected?.cancel(),
  subscribe: (listener) => {
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  },
};
