import { dictionaryOf } from "../core/state";
import {
  afterClose,
  afterSave,
  baseName,
  diffLines,
  editedDirty,
  languageFor,
  PREVIEW_REFUSED,
  previewAddress,
} from "./editing";

test.each([
  ["src/app.ts", "typescript"],
  ["src/App.tsx", "typescript"],
  ["index.js", "javascript"],
  ["view.jsx", "javascript"],
  ["package.json", "json"],
  ["src/main.rs", "rust"],
  ["tool.py", "python"],
  ["README.md", "markdown"],
  ["index.html", "html"],
  ["site.css", "css"],
  ["ci.yaml", "yaml"],
  [".github/ci.yml", "yaml"],
  ["run.sh", "shell"],
  ["main.go", "go"],
  ["schema.sql", "sql"],
  ["config.toml", "ini"],
  ["Makefile", "plaintext"],
  ["notes.txt", "plaintext"],
  ["archive.tar.gz", "plaintext"],
  ["src.d/file", "plaintext"],
  ["App.TS", "plaintext"],
  ["json", "json"],
])("%s opens as %s", (path, language) => {
  expect(languageFor(path)).toBe(language);
});

test.each([
  ["http://localhost:3000", "http://localhost:3000/"],
  ["  http://localhost:5173/app?x=1  ", "http://localhost:5173/app?x=1"],
  ["http://127.0.0.1:8080", "http://127.0.0.1:8080/"],
  ["https://localhost", "https://localhost/"],
])("the preview opens %j", (text, address) => {
  expect(previewAddress(text)).toBe(address);
});

test.each([
  ["http://example.com:3000", PREVIEW_REFUSED],
  ["http://localhost.evil.com:3000", PREVIEW_REFUSED],
  ["http://evil.com\\@localhost:3000", PREVIEW_REFUSED],
  ["http://10.0.0.1:3000", PREVIEW_REFUSED],
])("the preview refuses %j", (text, message) => {
  expect(() => previewAddress(text)).toThrow(message);
});

test.each(["localhost:3000/x y", "not an address", "localhost.evil.com", ""])("the unparsable %j fails", (text) => {
  expect(() => previewAddress(text)).toThrow();
});

test("an edit back to the file's text removes its unsaved entry; other entries stay", () => {
  const file = { path: "a.ts", hash: "h", content: "one" };
  const typed = editedDirty(dictionaryOf({ "b.ts": "x" }), file, "two");
  expect(typed).toEqual({ "a.ts": "two", "b.ts": "x" });
  const back = editedDirty(typed as Record<string, string>, file, "one");
  expect(back).toEqual({ "b.ts": "x" });
  expect(Object.getPrototypeOf(back)).toBeNull();
  expect(editedDirty(dictionaryOf({}), file, "one")).toBeUndefined();
});

test("a save keeps what was typed after the saved text", () => {
  const files = [{ path: "a.ts", hash: "old", content: "one" }];
  const same = afterSave(files, dictionaryOf({ "a.ts": "two" }), "a.ts", "two", "new");
  expect(same).toEqual({ files: [{ path: "a.ts", hash: "new", content: "two" }], dirty: {} });
  const later = afterSave(files, dictionaryOf({ "a.ts": "three" }), "a.ts", "two", "new");
  expect(later.dirty).toEqual({ "a.ts": "three" });
  expect(later.files[0]).toEqual({ path: "a.ts", hash: "new", content: "two" });
});

test("closing the active tab makes the last remaining file active", () => {
  const files = ["a", "b", "c"].map((path) => ({ path, hash: path, content: "" }));
  expect(afterClose(files, dictionaryOf({ b: "x" }), "b", "b")).toEqual({
    files: [files[0], files[2]],
    dirty: {},
    activeFile: "c",
  });
  expect(afterClose(files, dictionaryOf({}), "a", "c").activeFile).toBe("a");
  expect(afterClose([files[0]!], dictionaryOf({}), "a", "a").activeFile).toBeUndefined();
});

test("diff lines are marked by their first character; an empty line shows as a space", () => {
  expect(diffLines("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n\n ctx\n")).toEqual([
    { kind: "remove", text: "--- a/x" },
    { kind: "add", text: "+++ b/x" },
    { kind: "context", text: "@@ -1 +1 @@" },
    { kind: "remove", text: "-old" },
    { kind: "add", text: "+new" },
    { kind: "context", text: " " },
    { kind: "context", text: " ctx" },
  ]);
  expect(diffLines("")).toEqual([]);
});

test("a base name is the last component at either separator", () => {
  expect(baseName("src/lib/a.ts")).toBe("a.ts");
  expect(baseName("C:\\work\\site")).toBe("site");
  expect(baseName("Makefile")).toBe("Makefile");
});
