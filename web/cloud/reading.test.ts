import { describe, expect, it } from "vitest";
import { readBaseText, ReadRefusal, statusText } from "./reading";

const file = (size: number) => ({ mode: "100644" as const, sha: "a".repeat(40), size });
const refusal = (promise: Promise<unknown>) =>
  promise.then(
    () => "read",
    (error: Error) => `${error instanceof ReadRefusal ? "refusal" : "failure"}: ${error.message}`,
  );

describe("readBaseText", () => {
  it.each([
    ["a file listed over 1,000,000 bytes, without fetching", file(1_000_001), () => Promise.reject(new Error("fetched")), "refusal: File exceeds 1 MB."],
    ["bytes over 1,000,000", file(10), () => Promise.resolve(new Uint8Array(1_000_001)), "refusal: File exceeds 1 MB."],
    ["GitHub's own size refusal", file(10), () => Promise.reject(new Error("File exceeds 1 MB.")), "refusal: File exceeds 1 MB."],
    ["bytes that are not UTF-8", file(2), () => Promise.resolve(Uint8Array.from([0xc3, 0x28])), "refusal: Binary files cannot be opened in a cloud workspace."],
    ["another fetch failure", file(2), () => Promise.reject(new Error("offline")), "failure: offline"],
  ])("refuses %s", async (_name, base, load, expected) => {
    expect(await refusal(readBaseText(base, load))).toBe(expected);
  });

  it("keeps a leading byte-order mark and reads exactly 1,000,000 bytes", async () => {
    const bom = Uint8Array.from([0xef, 0xbb, 0xbf, 0x61]);
    expect(await readBaseText(file(4), () => Promise.resolve(bom))).toBe("\ufeffa");
    expect((await readBaseText(file(1_000_000), () => Promise.resolve(new Uint8Array(1_000_000).fill(0x61)))).length).toBe(1_000_000);
  });
});

describe("statusText", () => {
  it("names the branch, the short base and each staged change in path order", () => {
    expect(statusText("quorvane/task-0123456789ab", "abcdef0123456789abcdef0123456789abcdef01", [
      { path: "src/b.ts", status: "M" },
      { path: "a.txt", status: "D" },
      { path: "new.md", status: "A" },
    ])).toBe("## quorvane/task-0123456789ab (base abcdef0)\nD  a.txt\nA  new.md\nM  src/b.ts");
    expect(statusText("quorvane/x", "1234567890", [])).toBe("## quorvane/x (base 1234567)");
  });
});
