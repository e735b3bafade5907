// The Web Lock that keeps a second window or tab from working on the same
// user's same repository. Held for the workspace's whole life.

export const HELD_ELSEWHERE = "This repository is already open in another Quorvane tab.";

/** Lets the lock go; settles once the lock manager has released it, so a reopening can take it at once. */
export type Release = () => Promise<void>;

export function lockName(userId: number, repo: string): string {
  return `quorvane-cloud:${userId}:${repo.toLowerCase()}`;
}

/**
 * Takes the lock without waiting. Undefined when another holder has it; a
 * release that does nothing when the lock interface itself fails.
 */
export function takeLock(locks: LockManager, name: string): Promise<Release | undefined> {
  return new Promise((resolve) => {
    let settled = false;
    const answer = (value: Release | undefined) => {
      if (!settled) {
        settled = true;
        resolve(value);
      }
    };
    const nothing: Release = () => Promise.resolve();
    try {
      let finished: Promise<unknown> = Promise.resolve();
      finished = locks
        .request(name, { ifAvailable: true }, (lock) => {
          if (!lock) {
            answer(undefined);
            return undefined;
          }
          return new Promise<void>((letGo) => {
            answer(() => {
              letGo();
              return finished.then(
                () => undefined,
                () => undefined,
              );
            });
          });
        })
        .catch(() => answer(nothing));
    } catch {
      answer(nothing);
    }
  });
}
