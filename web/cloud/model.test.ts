import { describe, expect, it } from "vitest";
import vectors from "../../tests/path-vectors.json";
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
import { ancestors, checkPath } from "./paths";
import type { TreeEntry, TreeListing } from "./transport";

async function baseOf(files: Parameters<FakeGitHub["commitFiles"]>[1]): Promise<BaseIndex> {
  const github = new FakeGitHub();
  const commit = await github.commitFiles("main", files);
  return indexTree(await github.tree("owner/name", commit));
}

const sha = (digit: string) => digit.repeat(40);

// The index as the rule reads, entry by entry, every path checked whole and
// every file's folders added: the listing-order shortcuts must give the same.
function indexEntryByEntry(listing: TreeListing): BaseIndex {
  const index: BaseIndex = { files: new Map(), dirs: new Set(), blocked: new Set() };
  for (const entry of listing.entries) {
    if (typeof entry.path !== "string") continue;
    if (entry.mode === "120000" || entry.type === "commit") {
      index.blocked.add(entry.path);
      continue;
    }
    if (checkPath(entry.path, false) !== undefined) continue;
    if (entry.type === "tree") {
      index.dirs.add(entry.path);
    } else if (entry.type === "blob" && /^[0-9a-f]{40}$/.test(entry.sha)) {
      const size = typeof entry.size === "number" ? entry.size : 0;
      index.files.set(entry.path, { mode: entry.mode === "100755" ? "100755" : "100644", sha: entry.sha, size });
      for (const folder of ancestors(entry.path)) index.dirs.add(folder);
    }
  }
  return index;
}

const plain = (index: BaseIndex) => ({
  files: [...index.files].map(([path, { mode, sha, size }]) => [path, { mode, sha, size }]),
  dirs: [...index.dirs],
  blocked: [...index.blocked],
});

describe("the base index", () => {
  const blob = (path: string, extra: Partial<TreeEntry> = {}): TreeEntry => ({ path, mode: "100644", type: "blob", sha: "a".repeat(40), size: 3, ...extra });
  const tree = (path: string): TreeEntry => ({ path, mode: "040000", type: "tree", sha: "b".repeat(40) });
  const listings: [string, TreeEntry[]][] = [
    ["a folder's files in a row", [tree("src"), blob("src/a.ts"), blob("src/b.ts"), blob("src/c.ts")]],
    ["folders left and come back to", [blob("a/x"), blob("b/y"), blob("a/z"), blob("a/b/c"), blob("a/w")]],
    ["files before their folder's entry", [blob("deep/er/x"), tree("deep"), tree("deep/er"), blob("deep/er/y")]],
    ["a folder that is a prefix of the next", [blob("ab/x"), blob("a/y"), blob("abc/z"), blob("a/b")]],
    [
      "refused names among a folder's files",
      [blob("src/a"), blob("src/.env"), blob("src/KEY.PEM"), blob("src/x\\y"), blob("src/"), blob("src/."), blob("src/ok"), blob("src/node_modules")],
    ],
    ["a path over the length limit in a known folder", [blob("src/a"), blob("src/" + "n".repeat(996)), blob("src/" + "n".repeat(997))]],
    ["a refused folder, then its files", [blob("node_modules/x"), blob("node_modules/y"), blob("ok/z")]],
    ["an empty segment in a folder seen before", [blob("a/b/c"), blob("a/b//d"), blob("a/b/./e"), blob("a/b/../f")]],
    [
      "modes, sizes and ids as GitHub may give them",
      [
        blob("m/run", { mode: "100755" }),
        blob("m/odd", { mode: "100664" }),
        blob("m/nosize", { size: undefined }),
        blob("m/badsha", { sha: "xyz" }),
        blob("m/upper", { sha: "A".repeat(40) }),
      ],
    ],
    ["links and submodules among files", [blob("v/a"), { path: "v/link", mode: "120000", type: "blob", sha: "c".repeat(40) }, { path: "v/sub", mode: "160000", type: "commit", sha: "d".repeat(40) }, blob("v/b")]],
    ["top-level files", [blob("README.md"), blob(".env"), blob("LICENSE")]],
    ["the shared path cases, each in one folder", vectors.cases.flatMap((c) => [blob(`shared/${c.path}`), blob(`shared/after`)])],
    ["the shared path cases as they are", vectors.cases.map((c) => blob(c.path))],
  ];

  it.each(listings)("%s: the same index as checking entry by entry", (_name, entries) => {
    const listing = { entries: structuredClone(entries), truncated: false };
    expect(plain(indexTree(listing))).toEqual(plain(indexEntryByEntry({ entries, truncated: false })));
  });

  it("keeps a file's own entry as its record only when the record has the entry's mode and size", () => {
    const entries = [blob("a"), blob("b", { mode: "100664" }), blob("c", { size: undefined })];
    const index = indexTree({ entries, truncated: false });
    expect(index.files.get("a")).toBe(entries[0]);
    expect(index.files.get("b")).toEqual({ mode: "100644", sha: "a".repeat(40), size: 3 });
    expect(index.files.get("c")).toEqual({ mode: "100644", sha: "a".repeat(40), size: 0 });
  });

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

  it("lists every folder as a walk of each path on its own does", () => {
    // The rule path by path: the shortcut over paths in a row must agree.
    const reference = (index: BaseIndex, overlay: Overlay, path: string) => {
      const prefix = path === "" ? "" : path + "/";
      const children = new Map<string, boolean>();
      const see = (source: string, folder: boolean) => {
        if (!source.startsWith(prefix) || source === prefix) return;
        const rest = source.slice(prefix.length);
        const name = rest.split("/")[0]!;
        children.set(name, (children.get(name) ?? false) || folder || rest.includes("/"));
      };
      for (const file of index.files.keys()) if (!overlay.has(file)) see(file, false);
      for (const folder of index.dirs) see(folder, true);
      for (const [staged, change] of overlay) if (change.content !== null) see(staged, false);
      return [...children]
        .sort(([a, aFolder], [b, bFolder]) => (aFolder === bFolder ? (a < b ? -1 : a > b ? 1 : 0) : aFolder ? -1 : 1))
        .map(([name, directory]) => ({ name, directory }));
    };
    const file = { mode: "100644", sha: sha("a"), size: 1 } as const;
    // Folders left and come back, a name that is a prefix of another, files
    // before their folders, a folder of one deleted file, staged files inside
    // and beside known folders.
    const paths = ["src/a.ts", "src/b/c.ts", "lib/x.ts", "src/d.ts", "srcs/e.ts", "src", "top.md", "lib/deep/y.ts", "gone/only.ts", "s"];
    const index: BaseIndex = {
      files: new Map(paths.filter((path) => path !== "src").map((path) => [path, file])),
      dirs: new Set(["lib/deep", "src/b", "src", "lib", "srcs", "gone", "empty"]),
      blocked: new Set(),
    };
    const overlay: Overlay = new Map([
      ["gone/only.ts", { content: null, mode: "100644" }],
      ["src/new/n.ts", { content: "n", mode: "100644" }],
      ["srcs", { content: "n", mode: "100644" }],
      ["fresh.txt", { content: "n", mode: "100644" }],
      ["top.md", { content: null, mode: "100644" }],
    ]);
    for (const folder of ["", "src", "lib", "src/b", "srcs", "gone", "empty", "lib/deep"]) {
      for (const staged of [new Map(), overlay]) {
        expect([folder, listFolder(index, staged, folder, false)]).toEqual([folder, reference(index, staged, folder)]);
      }
    }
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
