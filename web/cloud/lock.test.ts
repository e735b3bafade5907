import { describe, expect, it } from "vitest";
import { HELD_ELSEWHERE, lockName, takeLock } from "./lock";

// A lock manager of one page: a lock is free again only after its holder's
// promise settled and a turn of the event loop passed, as in a browser.
function fakeLocks() {
  const held = new Set<string>();
  const manager = {
    held,
    request(name: string, _options: LockOptions, callback: (lock: Lock | null) => unknown): Promise<unknown> {
      if (held.has(name)) return Promise.resolve(callback(null));
      held.add(name);
      return Promise.resolve(callback({ name, mode: "exclusive" } as Lock)).finally(
        () => new Promise<void>((resolve) => setTimeout(() => {
          held.delete(name);
          resolve();
        }, 0)),
      );
    },
  };
  return manager;
}

describe("takeLock", () => {
  it("is refused while another holder has the lock, and free once the release has settled", async () => {
    const locks = fakeLocks();
    const name = lockName(123, "Owner/Name");
    expect(name).toBe("quorvane-cloud:123:owner/name");
    const release = await takeLock(locks as unknown as LockManager, name);
    expect(release).toBeTypeOf("function");
    expect(await takeLock(locks as unknown as LockManager, name)).toBeUndefined();
    await release!();
    // A reopening right after the close gets the lock.
    const again = await takeLock(locks as unknown as LockManager, name);
    expect(again).toBeTypeOf("function");
    expect(HELD_ELSEWHERE).toBe("This repository is already open in another Quorvane tab.");
  });

  it("opens without a lock when the lock interface throws or fails", async () => {
    const throwing = { request: () => { throw new Error("no locks here"); } } as unknown as LockManager;
    const failing = { request: () => Promise.reject(new Error("denied")) } as unknown as LockManager;
    for (const locks of [throwing, failing]) {
      const release = await takeLock(locks, "x");
      expect(release).toBeTypeOf("function");
      await release!();
    }
  });
});
