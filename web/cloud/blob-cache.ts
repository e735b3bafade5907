// File bytes by blob id, most recently used kept. A blob id names its bytes
// for good, so an entry never goes stale; the limit only bounds memory.

export const BLOB_CACHE_LIMIT = 32 * 1024 * 1024;

export class BlobCache {
  private readonly entries = new Map<string, Uint8Array>();
  private readonly loading = new Map<string, Promise<Uint8Array>>();
  private used = 0;

  constructor(readonly limit: number = BLOB_CACHE_LIMIT) {}

  get size(): number {
    return this.used;
  }

  has(id: string): boolean {
    return this.entries.has(id);
  }

  get(id: string): Uint8Array | undefined {
    const bytes = this.entries.get(id);
    if (bytes) {
      this.entries.delete(id);
      this.entries.set(id, bytes);
    }
    return bytes;
  }

  put(id: string, bytes: Uint8Array): void {
    const older = this.entries.get(id);
    if (older) {
      this.entries.delete(id);
      this.used -= older.byteLength;
    }
    if (bytes.byteLength > this.limit) return;
    for (const [oldest, evicted] of this.entries) {
      if (this.used + bytes.byteLength <= this.limit) break;
      this.entries.delete(oldest);
      this.used -= evicted.byteLength;
    }
    this.entries.set(id, bytes);
    this.used += bytes.byteLength;
  }

  clear(): void {
    this.entries.clear();
    this.used = 0;
  }

  /** The cached bytes, or one fetch per id shared by every caller that asks while it runs. */
  load(id: string, fetch: () => Promise<Uint8Array>): Promise<Uint8Array> {
    const cached = this.get(id);
    if (cached) return Promise.resolve(cached);
    let running = this.loading.get(id);
    if (!running) {
      running = fetch()
        .then((bytes) => {
          this.put(id, bytes);
          return bytes;
        })
        .finally(() => this.loading.delete(id));
      this.loading.set(id, running);
    }
    return running;
  }
}
