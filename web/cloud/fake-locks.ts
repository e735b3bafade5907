// A lock manager of one page for tests: a lock is free again only after its
// holder's promise settled and a turn of the event loop passed, as in a
// browser, so a test sees whether a reopening waited for the release.

export interface FakeLocks extends LockManager {
  readonly held: Set<string>;
}

export function fakeLocks(): FakeLocks {
  const held = new Set<string>();
  const manager = {
    held,
    request(name: string, _options: LockOptions, callback: (lock: Lock | null) => unknown): Promise<unknown> {
      if (held.has(name)) return Promise.resolve(callback(null));
      held.add(name);
      return Promise.resolve(callback({ name, mode: "exclusive" } as Lock)).finally(
        () =>
          new Promise<void>((resolve) =>
            setTimeout(() => {
              held.delete(name);
              resolve();
            }, 0),
          ),
      );
    },
    query: () => Promise.resolve({ held: [...held].map((name) => ({ name, mode: "exclusive" as const })), pending: [] }),
  };
  return manager as unknown as FakeLocks;
}
