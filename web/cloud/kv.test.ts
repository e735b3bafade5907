import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { indexedDbKvStore, memoryKvStore, openKvStore, STORAGE_UNAVAILABLE, type KvStore } from "./kv";

const variants: [string, () => KvStore][] = [
  ["IndexedDB", () => indexedDbKvStore(new IDBFactory())],
  ["in memory", () => memoryKvStore()],
];

describe.each(variants)("KvStore (%s)", (_name, make) => {
  it("stores structured copies and answers copies", async () => {
    const kv = make();
    const value = { overlay: [["a.txt", { content: "x", mode: "100644" }]], at: new Map([["k", 1]]) };
    await kv.set("u1:cloud:o/n", value);
    value.overlay.length = 0;
    const read = (await kv.get("u1:cloud:o/n")) as typeof value;
    expect(read.overlay).toEqual([["a.txt", { content: "x", mode: "100644" }]]);
    expect(read.at.get("k")).toBe(1);
    read.overlay.length = 0;
    expect(((await kv.get("u1:cloud:o/n")) as typeof value).overlay).toHaveLength(1);
    expect(await kv.get("missing")).toBeUndefined();
  });

  it("lists keys and prefixed entries in key order, deletes and clears", async () => {
    const kv = make();
    for (const key of ["u2:cloud:b/b", "u1:cloud:z/z", "u1:cloud:a/a", "u10:cloud:c/c"]) await kv.set(key, key.length);
    expect(await kv.keys()).toEqual(["u10:cloud:c/c", "u1:cloud:a/a", "u1:cloud:z/z", "u2:cloud:b/b"]);
    expect(await kv.entries("u1:")).toEqual([
      ["u1:cloud:a/a", 12],
      ["u1:cloud:z/z", 12],
    ]);
    await kv.delete("u1:cloud:a/a");
    expect(await kv.keys()).toEqual(["u10:cloud:c/c", "u1:cloud:z/z", "u2:cloud:b/b"]);
    await kv.clear();
    expect(await kv.keys()).toEqual([]);
  });
});

describe("KvStore over IndexedDB", () => {
  it('keeps its values in database "quorvane" version 1, store "kv", across connections', async () => {
    const factory = new IDBFactory();
    await indexedDbKvStore(factory).set("key", "value");
    expect(await indexedDbKvStore(factory).get("key")).toBe("value");
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const request = factory.open("quorvane");
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    expect(db.version).toBe(1);
    expect([...db.objectStoreNames]).toEqual(["kv"]);
    db.close();
  });

  it("lets a newer version take the database, then reports the platform's error and opens again later", async () => {
    const factory = new IDBFactory();
    const kv = indexedDbKvStore(factory);
    await kv.set("key", 1);
    const upgraded = await new Promise<IDBDatabase>((resolve, reject) => {
      const request = factory.open("quorvane", 2);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    await expect(kv.get("key")).rejects.toMatchObject({ name: "VersionError" });
    upgraded.close();
    await new Promise<void>((resolve) => {
      const request = factory.deleteDatabase("quorvane");
      request.onsuccess = () => resolve();
    });
    // The failed open was not kept: the store opens a fresh database.
    expect(await kv.get("key")).toBeUndefined();
  });

  it("fails an operation when the platform refuses to open storage, and falls back to memory without IndexedDB", async () => {
    const refusing = { open: () => { throw new DOMException("denied", "SecurityError"); } } as unknown as IDBFactory;
    await expect(indexedDbKvStore(refusing).get("key")).rejects.toMatchObject({ name: "SecurityError" });
    const broken = { open: () => { throw "not an error"; } } as unknown as IDBFactory;
    await expect(indexedDbKvStore(broken).get("key")).rejects.toThrow(STORAGE_UNAVAILABLE);
    const fallback = openKvStore(undefined);
    await fallback.set("key", { a: 1 });
    expect(await fallback.get("key")).toEqual({ a: 1 });
  });
});
