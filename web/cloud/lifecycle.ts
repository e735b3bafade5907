// A cloud workspace's life: its admission (the sign-in, the repository, the
// saved state and the Web Lock), the one queue its changes run in, the Stop
// that ends what runs, the close, and a lost sign-in told once. The other
// rooms of the workspace reach GitHub only through `call`, so a refused
// sign-in is noticed wherever it happens.

import { CloudError } from "../core/errors";
import type { Settings } from "../core/settings";
import type { CloudInfo } from "../core/types";
import type { KvStore } from "./kv";
import { HELD_ELSEWHERE, lockName, takeLock, type Release } from "./lock";
import { cleanSavedState, stateKey, type CloudState } from "./model";
import { isRepository } from "./paths";
import type { CloudRepository, CloudTransport, CloudUser } from "./transport";

export const ENTER_REPOSITORY = "Enter a repository as owner/name.";
export const SIGN_IN_FIRST = "Sign in to GitHub first.";
export const UNEXPECTED_REPOSITORY = "GitHub returned an unexpected answer for this repository.";
export const WORKSPACE_CLOSED = "This cloud workspace is closed.";

export interface CloudDeps {
  transport: CloudTransport;
  kv: KvStore;
  /** The current settings; read each time an operation is prepared. */
  settings: () => Settings;
  /** Told once when GitHub stops accepting the sign-in, until a later request succeeds. */
  onAuthLost: () => void;
  /** Told the new summary after every change. */
  onChange: (info: CloudInfo) => void;
  /** The web view's Web Locks, when it has them. */
  locks?: LockManager;
  /** The clock the remaining-request count is aged by; the page's clock by default. */
  now?: () => number;
  /** Fills bytes from a cryptographic generator; the web view's by default. */
  random?: (bytes: Uint8Array) => void;
  /** Waits this long unless the signal ends the wait first (a timer by default). */
  wait?: (ms: number, signal: AbortSignal) => Promise<void>;
}

/** What every room of one workspace shares: its dependencies, its repository, its storage key and its life. */
export interface CloudRoom {
  readonly deps: CloudDeps;
  readonly repo: CloudRepository;
  readonly key: string;
  readonly life: CloudLife;
}

/** Who opened which repository, what was saved of it, and the lock that keeps other tabs off it. */
export interface Admission {
  user: CloudUser;
  repo: CloudRepository;
  key: string;
  saved: CloudState | undefined;
  release: Release | undefined;
}

function unauthenticated(): CloudError {
  return new CloudError("unauthenticated", SIGN_IN_FIRST, 0);
}

/** Checks the sign-in and the repository, reads the saved state and takes the lock. */
export async function admit(text: unknown, deps: CloudDeps): Promise<Admission> {
  if (!isRepository(text)) throw new Error(ENTER_REPOSITORY);
  // Storage opens while the sign-in is checked.
  deps.kv.open().catch(() => undefined);
  let user: CloudUser;
  try {
    user = await deps.transport.identity();
  } catch (error) {
    // Only a refused sign-in is one; a network failure stays what it is,
    // or the user would be sent to sign in again for nothing.
    if (error instanceof CloudError && error.code === "unauthenticated") throw unauthenticated();
    throw error;
  }
  if (!user || !Number.isInteger(user.id) || user.id <= 0) throw unauthenticated();

  const { repo } = await deps.transport.open(text);
  if (!repo || !isRepository(repo.fullName) || !Number.isInteger(repo.id) || typeof repo.defaultBranch !== "string" || repo.defaultBranch === "") {
    throw new CloudError("upstream", UNEXPECTED_REPOSITORY, 0);
  }
  const repository: CloudRepository = { id: repo.id, fullName: repo.fullName, private: repo.private === true, defaultBranch: repo.defaultBranch };

  const key = stateKey(user.id, repository.fullName);
  let saved = cleanSavedState(await deps.kv.get(key));
  if (saved && saved.repoId !== repository.id) {
    // Another repository bears this name now: its staged changes are not this one's.
    await deps.kv.delete(key);
    saved = undefined;
  }

  let release: Release | undefined;
  if (deps.locks) {
    release = await takeLock(deps.locks, lockName(user.id, repository.fullName));
    if (!release) throw new Error(HELD_ELSEWHERE);
  }
  return { user: { id: user.id, login: String(user.login) }, repo: repository, key, saved, release };
}

export class CloudLife {
  private controller = new AbortController();
  private tail: Promise<unknown> = Promise.resolve();
  private live = false;
  private authLost = false;
  private closed = false;
  private closing: Promise<void> | undefined;

  constructor(
    private readonly deps: CloudDeps,
    private readonly release: Release | undefined,
  ) {}

  /** The signal of this moment; a Stop ends it and the next operations get a fresh one. */
  get signal(): AbortSignal {
    return this.controller.signal;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  /** The start-up is over: from now on a lost sign-in is news. */
  started(): void {
    this.live = true;
  }

  /** The start-up failed: nothing runs on and the lock is free again. */
  async failed(): Promise<void> {
    this.closed = true;
    this.controller.abort();
    await this.release?.();
  }

  refuseClosed(): void {
    if (this.closed) throw new Error(WORKSPACE_CLOSED);
  }

  /** Every use of the transport goes through here, so a lost sign-in is noticed once. */
  async call<T>(operation: () => Promise<T>): Promise<T> {
    try {
      const result = await operation();
      this.authLost = false;
      return result;
    } catch (error) {
      if (error instanceof CloudError && error.code === "unauthenticated" && this.live && !this.closed && !this.authLost) {
        this.authLost = true;
        this.deps.onAuthLost();
      }
      throw error;
    }
  }

  /** Runs after every earlier exclusive operation; a failure never blocks the next one. */
  exclusive<T>(operation: () => Promise<T>): Promise<T> {
    const run = this.tail.then(operation);
    this.tail = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  /** Stop: running fetches, searches and commits end. */
  cancel(): void {
    this.controller.abort();
    this.controller = new AbortController();
  }

  /**
   * Closes once; `forget` drops what was waiting to run. Settles when the Web
   * Lock is released, so the same repository can be opened again at once.
   */
  close(forget: () => void): Promise<void> {
    this.closing ??= (async () => {
      this.closed = true;
      this.controller.abort();
      forget();
      const released = this.release?.() ?? Promise.resolve();
      try {
        this.deps.transport.close();
      } catch {
        // The transport is being dropped anyway.
      }
      await released;
    })();
    return this.closing;
  }
}
