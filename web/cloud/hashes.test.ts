import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { blobId, revisionHash, textBlobId } from "./hashes";

function gitHashObject(bytes: Uint8Array): string {
  const result = spawnSync("git", ["hash-object", "--stdin"], { input: bytes, encoding: "utf8" });
  return result.stdout.trim();
}

describe("hashes", () => {
  it("revision hash is the SHA-256 of the UTF-8 bytes", async () => {
    expect(await revisionHash("")).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    expect(await revisionHash("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // é as two UTF-8 bytes, not one UTF-16 unit
    expect(await revisionHash("\u00e9")).toBe("4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
  });

  it.each([
    ["an empty file", new Uint8Array()],
    ["a text", new TextEncoder().encode("hello\nworld\n")],
    ["non-ASCII text", new TextEncoder().encode("naïve 😀\n")],
    ["binary bytes with NULs", Uint8Array.from({ length: 300 }, (_, i) => (i * 37) % 256)],
  ])("blob id of %s is Git's object id", async (_name, bytes) => {
    expect(await blobId(bytes)).toBe(gitHashObject(bytes));
  });

  it("blob id of a text goes through its UTF-8 bytes", async () => {
    expect(await textBlobId("naïve\n")).toBe(gitHashObject(new TextEncoder().encode("naïve\n")));
  });
});
