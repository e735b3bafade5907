import { describe, expect, it } from "vitest";
import { BlobCache } from "./blob-cache";

const bytes = (length: number, fill = 1) => new Uint8Array(length).fill(fill);

describe("BlobCache", () => {
  it("evicts the least recently used entries until new bytes fit", () => {
    const cache = new BlobCache(10);
    cache.put("a", bytes(4));
    cache.put("b", bytes(4));
    cache.get("a");
    cache.put("c", bytes(4));
    expect([cache.has("a"), cache.has("b"), cache.has("c")]).toEqual([true, false, true]);
    expect(cache.size).toBe(8);
  });

  it("replaces an entry of the same id and never stores bytes larger than the whole limit", () => {
    const cache = new BlobCache(10);
    cache.put("a", bytes(6));
    cache.put("a", bytes(8, 2));
    expect(cache.size).toBe(8);
    expect(cache.get("a")?.[0]).toBe(2);
    cache.put("huge", bytes(11));
    expect(cache.has("huge")).toBe(false);
    expect(cache.has("a")).toBe(true);
  });

  it("shares one fetch per id among callers and caches its bytes", async () => {
    const cache = new BlobCache();
    let fetches = 0;
    let finish!: (value: Uint8Array) => void;
    const fetch = () => {
      fetches++;
      return new Promise<Uint8Array>((resolve) => (finish = resolve));
    };
    const first = cache.load("id", fetch);
    const second = cache.load("id", fetch);
    finish(bytes(3));
    expect(await first).toBe(await second);
    expect(await cache.load("id", fetch)).toEqual(bytes(3));
    expect(fetches).toBe(1);
  });

  it("lets a failed fetch be tried again", async () => {
    const cache = new BlobCache();
    await expect(cache.load("id", () => Promise.reject(new Error("offline")))).rejects.toThrow("offline");
    expect(await cache.load("id", () => Promise.resolve(bytes(2)))).toEqual(bytes(2));
  });
});
