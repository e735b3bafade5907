import { describe, expect, it } from "vitest";
import { FakeGitHub } from "./fake-github";
import { revisionHash } from "./hashes";
import { indexTree, isDirectory, type Overlay } from "./model";
import { checkWithin, deleteFile, editFile, writeFile, type StagingView } from "./staging";

async function workspace(files: Parameters<FakeGitHub["commitFiles"]>[1], overlay: Overlay = new Map()) {
  const github = new FakeGitHub();
  const index = indexTree(await github.tree("o/n", await github.commitFiles("main", files)));
  const view: StagingView = {
    index,
    overlay,
    content: async (path) => {
      const change = view.overlay.get(path);
      if (change?.content != null) return change.content;
      const file = change ? undefined : index.files.get(path);
      if (!file) throw new Error(isDirectory(index, view.overlay, path) ? "Path must name a file." : "File not found.");
      return new TextDecoder().decode(github.blobs.get(file.sha));
    },
  };
  const apply = <T>(staged: { overlay: Overlay; answer: T }) => {
    view.overlay = staged.overlay;
    return staged.answer;
  };
  return { view, index, apply };
}

const failure = (promise: Promise<unknown>) => promise.then(() => "succeeded", (error: Error) => error.message);

describe("writeFile", () => {
  it("stages a new file without a hash and refuses one with a hash", async () => {
    const { view, apply } = await workspace({ "a.txt": "a" });
    expect(await failure(writeFile(view, "new.txt", "x", await revisionHash("x")))).toBe("File no longer exists.");
    expect(apply(await writeFile(view, "./new.txt", "héllo", undefined))).toEqual({
      path: "./new.txt",
      hash: await revisionHash("héllo"),
      bytes: 6,
    });
    expect([...view.overlay]).toEqual([["new.txt", { content: "héllo", mode: "100644" }]]);
  });

  it("needs the current revision hash of an existing file", async () => {
    const { view, apply } = await workspace({ "a.txt": "base" });
    expect(await failure(writeFile(view, "a.txt", "x", undefined))).toBe(
      "File changed or revision hash missing. Read the file again before editing.",
    );
    apply(await writeFile(view, "a.txt", "mine", await revisionHash("base")));
    expect(await failure(writeFile(view, "a.txt", "again", await revisionHash("base")))).toBe(
      "File changed or revision hash missing. Read the file again before editing.",
    );
    expect(view.overlay.get("a.txt")?.baseBlob).toBe(view.index.files.get("a.txt")!.sha);
  });

  it("drops the change when the base text is written back, but not with another mode", async () => {
    const { view, apply } = await workspace({ "a.txt": "base", "run.sh": { content: "echo", mode: "100755" } });
    apply(await writeFile(view, "a.txt", "mine", await revisionHash("base")));
    apply(await writeFile(view, "a.txt", "base", await revisionHash("mine")));
    expect(view.overlay.size).toBe(0);
    view.overlay = new Map([["run.sh", { content: "other", mode: "100644", baseBlob: view.index.files.get("run.sh")!.sha }]]);
    apply(await writeFile(view, "run.sh", "echo", await revisionHash("other")));
    expect(view.overlay.get("run.sh")).toMatchObject({ content: "echo", mode: "100644" });
  });

  it.each([
    ["../x", "Path must stay inside the workspace."],
    ["", "Path must name a file."],
    [".github/workflows/ci.yml", "This path contains protected data."],
    ["docs/link/x", "This path is a symlink or submodule and cannot be changed in a cloud workspace."],
    ["a.txt/b", "A file or folder with this name is in the way."],
    ["src", "A file or folder with this name is in the way."],
  ])("refuses %j", async (path, message) => {
    const { view } = await workspace({ "a.txt": "a", "src/x.ts": "x", "docs/link": { link: "y" } });
    expect(await failure(writeFile(view, path, "x", undefined))).toBe(message);
  });

  it("refuses a missing or too large text and mends unpaired surrogates", async () => {
    const { view, apply } = await workspace({});
    expect(await failure(writeFile(view, "a", 5, undefined))).toBe("Missing string: content");
    expect(await failure(writeFile(view, "a", "é".repeat(115_000), undefined))).toBe(
      "File is too large to edit in a cloud workspace (about 200 KB). Use the desktop app.",
    );
    apply(await writeFile(view, "a", "é".repeat(114_999), undefined));
    apply(await writeFile(view, "b", "x\ud800y", undefined));
    expect(view.overlay.get("b")?.content).toBe("x\ufffdy");
  });

  it("refuses the 101st staged file and over 1,000,000 bytes of changes", async () => {
    const full: Overlay = new Map(Array.from({ length: 100 }, (_, i) => [`f${i}`, { content: "x", mode: "100644" as const }]));
    const { view } = await workspace({}, full);
    expect(await failure(writeFile(view, "one-more", "x", undefined))).toBe("Commit your staged changes first.");
    const heavy: Overlay = new Map(Array.from({ length: 5 }, (_, i) => [`f${i}`, { content: "x".repeat(200_000), mode: "100644" as const }]));
    expect(() => checkWithin(heavy)).toThrow("Commit your staged changes first.");
    heavy.delete("f4");
    expect(() => checkWithin(heavy)).not.toThrow();
  });
});

describe("editFile", () => {
  it.each([
    ["twice", { oldText: "a" }, "The original text must occur exactly once."],
    ["empty", { oldText: "" }, "The original text must occur exactly once."],
    ["absent", { oldText: "zzz" }, "The original text must occur exactly once."],
    ["without newText", { oldText: "b", newText: undefined }, "Missing string: newText"],
    ["without oldText", { oldText: 3 }, "Missing string: oldText"],
  ])("refuses oldText %s", async (_name, args, message) => {
    const { view } = await workspace({ "f.txt": "a b a" });
    expect(await failure(editFile(view, { path: "f.txt", newText: "x", expectedHash: await revisionHash("a b a"), ...args }))).toBe(message);
  });

  it("replaces the one occurrence literally", async () => {
    const { view, apply } = await workspace({ "f.txt": "one two three" });
    apply(await editFile(view, { path: "f.txt", oldText: "two", newText: "$& $1", expectedHash: await revisionHash("one two three") }));
    expect(view.overlay.get("f.txt")?.content).toBe("one $& $1 three");
  });
});

describe("deleteFile", () => {
  it("stages a deletion of a base file and simply unstages a file that was only staged", async () => {
    const { view, index, apply } = await workspace({ "a.txt": "a" });
    expect(await failure(deleteFile(view, "a.txt", "stale"))).toBe("Revision conflict.");
    apply(await deleteFile(view, "a.txt", await revisionHash("a")));
    expect([...view.overlay]).toEqual([["a.txt", { content: null, mode: "100644", baseBlob: index.files.get("a.txt")!.sha }]]);
    expect(await failure(deleteFile(view, "a.txt", await revisionHash("a")))).toBe("File not found.");
    apply(await writeFile(view, "new.txt", "n", undefined));
    expect(apply(await deleteFile(view, "./new.txt", await revisionHash("n")))).toEqual({ deleted: "./new.txt" });
    expect([...view.overlay.keys()]).toEqual(["a.txt"]);
  });

  it("refuses a path under a submodule", async () => {
    const { view } = await workspace({ "vendor/lib": { submodule: "c".repeat(40) } });
    expect(await failure(deleteFile(view, "vendor/lib/x", "h"))).toBe(
      "This path is a symlink or submodule and cannot be changed in a cloud workspace.",
    );
  });
});
