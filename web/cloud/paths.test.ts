import { describe, expect, it } from "vitest";
import {
  ancestors,
  checkPath,
  isRepository,
  isProtectedPath,
  isTaskBranch,
  isValidPath,
  newTaskBranch,
  normalizeCloudPath,
  resolvePath,
} from "./paths";

import vectors from "../../tests/path-vectors.json";

describe("the protected-name rule", () => {
  it.each(vectors.cases.map((c) => [c.path, c.protected] as const))("%j protected: %s, as the native rule says", (path, isProtected) => {
    expect(isProtectedPath(path)).toBe(isProtected);
    if (isValidPath(path) && !path.split("/").some((s) => s === "" || s === "." || s === "..")) {
      expect(checkPath(path, false)).toBe(isProtected ? "protected_path" : undefined);
    }
  });
});

describe("normalizeCloudPath", () => {
  it.each([
    ["a/b", "a/b"],
    ["./a//b/", "a/b"],
    ["", ""],
    [".", ""],
    ["./", ""],
    ["a/../b", undefined],
    ["..", undefined],
    ["/etc/passwd", undefined],
    ["C:/x", undefined],
    ["./C:/x", undefined],
    ["a\\b", undefined],
    ["a\u0000b", undefined],
    ["a\u001fb", undefined],
    ["a\u007fb", undefined],
    ["a\ud800b", undefined],
    ["a\udc00", undefined],
    ["emoji/😀.txt", "emoji/😀.txt"],
    ["x".repeat(1_000), "x".repeat(1_000)],
    ["x".repeat(1_001), undefined],
    [42, undefined],
  ])("%j → %j", (raw, normal) => {
    expect(normalizeCloudPath(raw)).toBe(normal);
  });
});

describe("resolvePath", () => {
  it.each([
    ["src/a.ts", {}, "src/a.ts"],
    ["./src//a.ts", {}, "src/a.ts"],
    ["", { root: true }, ""],
    [".", { root: true }, ""],
    ["", {}, "Path must name a file."],
    ["../x", {}, "Path must stay inside the workspace."],
    ["/abs", {}, "Path must stay inside the workspace."],
    [null, {}, "Path must stay inside the workspace."],
    [".env", {}, "This path contains protected data."],
    ["Keys/Server.PEM", {}, "This path contains protected data."],
    [".github/workflows/ci.yml", {}, ".github/workflows/ci.yml"],
    [".github/workflows/ci.yml", { commit: true }, "This path contains protected data."],
    [".GitHub/Actions", { commit: true }, "This path contains protected data."],
    [".github", { commit: true }, "This path contains protected data."],
    [".github/workflowsx/a", { commit: true }, ".github/workflowsx/a"],
    [".github/CODEOWNERS", { commit: true }, ".github/CODEOWNERS"],
  ] as const)("%j %j → %j", (raw, options, expected) => {
    let answer: string;
    try {
      answer = resolvePath(raw, options);
    } catch (error) {
      answer = (error as Error).message;
    }
    expect(answer).toBe(expected);
  });

  it("refuses empty and dot segments in a path that is checked as given", () => {
    expect(checkPath("a//b", false)).toBe("invalid_path");
    expect(checkPath("a/./b", false)).toBe("invalid_path");
    expect(checkPath("a/b", false)).toBeUndefined();
  });
});

describe("names", () => {
  it("lists the ancestors of a path", () => {
    expect(ancestors("a/b/c")).toEqual(["a", "a/b"]);
    expect(ancestors("a")).toEqual([]);
  });

  it.each([
    ["owner/name", true],
    ["o/n.js", true],
    ["0wner/my_repo-2", true],
    ["-owner/name", false],
    ["owner/.", false],
    ["owner/..", false],
    ["owner/", false],
    ["owner/name/extra", false],
    ["own er/name", false],
    [`o/${"n".repeat(138)}`, true],
    [`o/${"n".repeat(139)}`, false],
  ])("repository %j: %s", (text, valid) => {
    expect(isRepository(text)).toBe(valid);
  });

  it.each([
    ["quorvane/task-0123456789ab", true],
    ["quorvane/a/b_c-d", true],
    ["main", false],
    ["quorvane/a..b", false],
    ["quorvane/a/", false],
    ["quorvane/a b", false],
    ["quorvane/ä", false],
    [`quorvane/${"x".repeat(110)}`, true],
    [`quorvane/${"x".repeat(111)}`, false],
  ])("task branch %j: %s", (text, valid) => {
    expect(isTaskBranch(text)).toBe(valid);
  });

  it("makes task branches from six random bytes", () => {
    expect(newTaskBranch((bytes) => bytes.set([0, 1, 0xab, 0xcd, 0xef, 0xff]))).toBe("quorvane/task-0001abcdefff");
    const made = newTaskBranch();
    expect(made).toMatch(/^quorvane\/task-[0-9a-f]{12}$/);
    expect(isTaskBranch(made)).toBe(true);
  });
});
