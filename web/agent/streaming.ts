// The text streaming into the store while a task or chat runs. Tokens come
// far faster than a screen is drawn, so those of one animation frame go into
// the store together, as one update of the streaming map; each stream is
// redacted as a whole text, so a key split across two tokens is caught.

import { StreamRedactor } from "../core/redact";
import type { AppStoreApi } from "../core/store";

/** Runs a callback before the next drawing of the page. */
export type FrameScheduler = (callback: () => void) => void;

const nextFrame: FrameScheduler = (callback) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  else setTimeout(callback, 16);
};

export class TokenStream {
  private readonly store: AppStoreApi;
  private readonly frame: FrameScheduler;
  private readonly redactors = new Map<string, StreamRedactor>();
  /** The pieces that arrived since the last frame, by stream. */
  private readonly arrived = new Map<string, string[]>();
  private scheduled = false;
  private closed = false;

  constructor(store: AppStoreApi, frame: FrameScheduler = nextFrame) {
    this.store = store;
    this.frame = frame;
  }

  /** One piece of the stream `key` (an agent's id, or "chat"). */
  push(key: string, piece: string): void {
    if (this.closed || piece === "") return;
    const pieces = this.arrived.get(key);
    if (pieces) pieces.push(piece);
    else this.arrived.set(key, [piece]);
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame(() => {
      this.scheduled = false;
      if (!this.closed) this.flush();
    });
  }

  /** Moves what arrived into the store now, in one update. */
  flush(): void {
    if (this.arrived.size === 0) return;
    const streaming = { ...this.store.getState().streaming };
    let changed = false;
    for (const [key, pieces] of this.arrived) {
      let redactor = this.redactors.get(key);
      if (!redactor) {
        redactor = new StreamRedactor();
        this.redactors.set(key, redactor);
      }
      const shown = redactor.push(pieces.join(""));
      if (shown === "") continue;
      streaming[key] = (streaming[key] ?? "") + shown;
      changed = true;
    }
    this.arrived.clear();
    if (changed) this.store.setState({ streaming });
  }

  /** Ends the streams: what arrived goes into the store, nothing more after it. */
  close(): void {
    this.flush();
    this.closed = true;
  }

  /** Ends the streams and answers the whole redacted text of `key`, the part still held back included. */
  whole(key: string): string {
    this.close();
    const shown = this.store.getState().streaming[key] ?? "";
    return shown + (this.redactors.get(key)?.finish() ?? "");
  }
}
