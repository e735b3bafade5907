import { describe, expect, it } from "vitest";
import { FakeGitHub } from "./fake-github";
import { textBlobId } from "./hashes";
import {
  BLOCKED_PATH,
  cleanSavedState,
  IN_THE_WAY,
  indexTree,
  listFolder,
  obstruction,
  revalidateOverlay,
  stateKey,
  statusOf,
  type BaseIndex,
  type Overlay,
} from "./model";

async function baseOf(files: Parameters<FakeGitHub["commitFiles"]>[1]): Promise<BaseIndex> {
  const github = new FakeGitHub();
  const commit = await github.commitFiles("main", files);
  return indexTree(await github.tree("owner/name", commit));
}

const sha = (digit: string) => digit.repeat(40);

describe("the base index", () => {
  it("keeps files and folders, remembers links and submodules, skips what the path rule refuses", async () => {
    const index = await baseOf({
      "src/a.ts": "a",
      "bin/run": { content: "#!/bin/sh\n", mode: "100755" },
      "docs/link": { link: "../README.md" },
      "vendor/lib": { submodule: sha("c") },
      "weird//x": "x",
    });
    expect([...index.files.keys()].sort()).toEqual(["bin/run", "src/a.ts"]);
    expect(index.files.get("bin/run")?.mode).toBe("100755");
    expect([...index.blocked].sort()).toEqual(["docs/link", "vendor/lib"]);
    expect(index.dirs.has("src")).toBe(true);
    expect(() => indexTree({ entries: [], truncated: true })).toThrow("This repository is too large for a cloud workspace.");
  });

  it.each([
    ["docs/link", BLOCKED_PATH],
    ["docs/link/inner.md", BLOCKED_PATH],
    ["vendor/lib", BLOCKED_PATH],
    ["vendor/lib/src/x.c", BLOCKED_PATH],
    ["src/a.ts/b", IN_THE_WAY],
    ["src", IN_THE_WAY],
    ["staged/new.ts/deeper", IN_THE_WAY],
    ["staged", IN_THE_WAY],
    ["gone.txt/x", undefined],
    ["src/b.ts", undefined],
    ["docs/linked.md", undefined],
  ])("obstruction at %s", async (path, expected) => {
    const index = await baseOf({ "src/a.ts": "a", "gone.txt": "g", "docs/link": { link: "x" }, "vendor/lib": { submodule: sha("c") } });
    const overlay: Overlay = new Map([
      ["staged/new.ts", { content: "n", mode: "100644" }],
      ["gone.txt", { content: null, mode: "100644" }],
    ]);
    expect(obstruction(index, overlay, path)).toBe(expected);
  });
});

describe("listFolder", () => {
  it("shows the overlay: deletions gone, staged files added, folders first, parent folders kept", async () => {
    const index = await baseOf({ "b.txt": "b", "A.txt": "A", "lib/only.ts": "o", "src/z.ts": "z" });
    const overlay: Overlay = new Map([
      ["lib/only.ts", { content: null, mode: "100644" }],
      ["b.txt", { content: null, mode: "100644" }],
      ["new/deep/file.ts", { content: "x", mode: "100644" }],
      ["a.txt", { content: "x", mode: "100644" }],
    ]);
    expect(listFolder(index, overlay, "", false)).toEqual([
      { name: "lib", directory: true },
      { name: "new", directory: true },
      { name: "src", directory: true },
      { name: "A.txt", directory: false },
      { name: "a.txt", directory: false },
    ]);
    expect(listFolder(index, overlay, "lib", true)).toEqual([]);
    expect(listFolder(index, overlay, "./new/", true)).toEqual([{ name: "deep", path: "new/deep", directory: true }]);
    expect(() => listFolder(index, overlay, "src/z.ts", false)).toThrow("Folder not found.");
    expect(() => listFolder(index, overlay, "missing", false)).toThrow("Folder not found.");
    expect(() => listFolder(index, overlay, "../x", false)).toThrow("Path must stay inside the workspace.");
  });

  it("keeps the first 500 entries", async () => {
    const files = Object.fromEntries(Array.from({ length: 520 }, (_, i) => [`f${String(i).padStart(3, "0")}`, ""]));
    const listed = listFolder(await baseOf(files), new Map(), "", false);
    expect(listed).toHaveLength(500);
    expect(listed[499]!.name).toBe("f499");
  });
});

describe("revalidateOverlay", () => {
  it("drops what GitHub already has and marks changes to files that changed there", async () => {
    const old = await baseOf({ "same.txt": "old", "changed.txt": "old", "removed.txt": "old", "kept.txt": "old" });
    const moved = await baseOf({ "same.txt": "mine", "changed.txt": "theirs", "kept.txt": "old", "appeared.txt": "theirs", "x/deep": "x" });
    const blob = (path: string) => old.files.get(path)!.sha;
    const overlay: Overlay = new Map([
      ["same.txt", { content: "mine", mode: "100644", baseBlob: blob("same.txt") }],
      ["changed.txt", { content: "mine", mode: "100644", baseBlob: blob("changed.txt") }],
      ["removed.txt", { content: null, mode: "100644", baseBlob: blob("removed.txt") }],
      ["kept.txt", { content: "mine", mode: "100644", baseBlob: blob("kept.txt"), conflict: true }],
      ["appeared.txt", { content: "mine", mode: "100644" }],
      ["new.txt", { content: "new", mode: "100644" }],
      ["x", { content: "now a folder", mode: "100644" }],
    ]);
    const next = await revalidateOverlay(overlay, moved);
    expect([...next]).toEqual([
      ["changed.txt", { content: "mine", mode: "100644", baseBlob: blob("changed.txt"), conflict: true }],
      ["kept.txt", { content: "mine", mode: "100644", baseBlob: blob("kept.txt") }],
      ["appeared.txt", { content: "mine", mode: "100644", conflict: true }],
      ["new.txt", { content: "new", mode: "100644" }],
      ["x", { content: "now a folder", mode: "100644", conflict: true }],
    ]);
    expect(statusOf(moved, "kept.txt", next.get("kept.txt")!)).toBe("M");
    expect(statusOf(moved, "new.txt", next.get("new.txt")!)).toBe("A");
  });

  it("keeps a change to the same text with another mode", async () => {
    const moved = await baseOf({ "run.sh": "echo" });
    const overlay: Overlay = new Map([["run.sh", { content: "echo", mode: "100755", baseBlob: await textBlobId("echo") }]]);
    expect([...(await revalidateOverlay(overlay, moved)).keys()]).toEqual(["run.sh"]);
  });
});

describe("the saved state", () => {
  const good = {
    v: 1,
    repo: "Owner/Name",
    repoId: 7,
    defaultBranch: "main",
    base: sha("a"),
    branch: "quorvane/task-0123456789ab",
    published: true,
    pullRequest: { number: 4, url: "https://github.com/Owner/Name/pull/4" },
    overlay: [["src/a.ts", { content: "x", mode: "100644", baseBlob: sha("b"), conflict: true }]],
  };

  it("is keyed by user and lower-cased repository", () => {
    expect(stateKey(123, "Owner/Name")).toBe("u123:cloud:owner/name");
  });

  it("reads back a good record whole", () => {
    expect(cleanSavedState(structuredClone(good))).toEqual(good);
  });

  it.each([
    ["another version", { v: 2 }],
    ["a base that is not a commit id", { base: "A".repeat(40) }],
    ["a branch outside quorvane/", { branch: "main" }],
    ["a missing overlay", { overlay: undefined }],
    ["a text repoId", { repoId: "7" }],
  ])("is ignored whole with %s", (_name, change) => {
    expect(cleanSavedState({ ...good, ...change })).toBeUndefined();
  });

  it("drops bad overlay pairs and bad optional keys one by one", () => {
    const cleaned = cleanSavedState({
      ...good,
      pullRequest: { number: 1.5, url: "u" },
      overlay: [
        ["./a", { content: "x", mode: "100644" }],
        ["", { content: "x", mode: "100644" }],
        [".github/workflows/ci.yml", { content: "x", mode: "100644" }],
        [".env", { content: "x", mode: "100644" }],
        ["b", { content: 1, mode: "100644" }],
        ["c", { content: "x", mode: "120000" }],
        "not a pair",
        ["d", { content: null, mode: "100755", baseBlob: "short", conflict: "yes" }],
      ],
    });
    expect(cleaned?.pullRequest).toBeUndefined();
    expect(cleaned?.overlay).toEqual([["d", { content: null, mode: "100755" }]]);
  });
});
