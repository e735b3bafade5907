import { describe, expect, it } from "vitest";
import { fakeLocks } from "./fake-locks";
import { HELD_ELSEWHERE, lockName, takeLock } from "./lock";

describe("takeLock", () => {
  it("is refused while another holder has the lock, and free once the release has settled", async () => {
    const locks = fakeLocks();
    const name = lockName(123, "Owner/Name");
    expect(name).toBe("quorvane-cloud:123:owner/name");
    const release = await takeLock(locks, name);
    expect(release).toBeTypeOf("function");
    expect(await takeLock(locks, name)).toBeUndefined();
    await release!();
    // A reopening right after the close gets the lock.
    const again = await takeLock(locks, name);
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
