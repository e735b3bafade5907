// One GitHub repository opened without a clone: the tree at the base commit,
// the staged overlay on top of it, and the task branch the overlay will be
// published to. The workspace is a small composition of rooms, one concern
// each: its life and lock (`lifecycle.ts`), the staged work and its saved
// state (`staged.ts`), reading, search and the diff (`reader.ts`), the
// review, the commit and the pull request (`publish.ts`), and the tools the
// agent runs here (`gateway.ts`). Its dependencies (GitHub, storage,
// settings, the store's callbacks) are handed in, so nothing here knows the
// page around it.

import type { OverrideTable } from "../core/bridge";
import type { CloudInfo } from "../core/types";
import { BlobCache } from "./blob-cache";
import { CloudGateway } from "./gateway";
import { admit, CloudLife, type CloudDeps, type CloudRoom } from "./lifecycle";
import type { Overlay } from "./model";
import { Publisher } from "./publish";
import { CloudReader } from "./reader";
import { StagedWork } from "./staged";
import type { CloudRepository, CloudUser } from "./transport";

export type { CloudDeps } from "./lifecycle";

export class CloudWorkspace {
  readonly blobs = new BlobCache();
  /** The override table the bridge answers eight commands from while this workspace is open. */
  readonly handlers: OverrideTable;

  private readonly life: CloudLife;
  private readonly work: StagedWork;
  private readonly gateway: CloudGateway;

  private constructor(
    deps: CloudDeps,
    readonly user: CloudUser,
    readonly repo: CloudRepository,
    readonly key: string,
    life: CloudLife,
  ) {
    this.life = life;
    const room: CloudRoom = { deps, repo, key, life };
    this.work = new StagedWork(room);
    const reader = new CloudReader(room, this.work, this.blobs);
    const publisher = new Publisher(room, this.work, reader, this.blobs);
    this.gateway = new CloudGateway(room, this.work, reader, publisher);
    this.handlers = this.gateway.overrides();
  }

  /** Opens and starts the workspace of a repository; the registry is its only caller. */
  static async open(text: unknown, deps: CloudDeps): Promise<CloudWorkspace> {
    const { user, repo, key, saved, release } = await admit(text, deps);
    const life = new CloudLife(deps, release);
    const workspace = new CloudWorkspace(deps, user, repo, key, life);
    try {
      await workspace.work.start(saved);
    } catch (error) {
      await life.failed();
      throw error;
    }
    life.started();
    return workspace;
  }

  get signal(): AbortSignal {
    return this.life.signal;
  }

  get isClosed(): boolean {
    return this.life.isClosed;
  }

  info(): CloudInfo {
    return this.work.info();
  }

  /** Stores the whole state again, as every change does. */
  save(): Promise<void> {
    return this.work.save();
  }

  /** Makes the overlay the new one once it is saved; a failed save leaves everything as it was. */
  stage(next: Overlay): Promise<void> {
    return this.work.stage(next);
  }

  /** Starts over on a new task branch from the default branch; commits already on GitHub stay where they are. */
  reset(): Promise<CloudInfo> {
    return this.life.exclusive(async () => {
      await this.work.restart();
      this.gateway.forget();
      this.work.changed();
      return this.work.info();
    });
  }

  resolveConflict(raw: unknown, choice: unknown): Promise<CloudInfo> {
    return this.life.exclusive(async () => {
      await this.work.resolveConflict(raw, choice);
      return this.work.info();
    });
  }

  /** Stop: running fetches, searches and commits end, and prepared operations are forgotten. */
  cancel(): void {
    this.life.cancel();
    this.gateway.forget();
  }

  /** Closes once; settles when the Web Lock is released, so the same repository can be opened again at once. */
  close(): Promise<void> {
    return this.life.close(() => this.gateway.forget());
  }
}
