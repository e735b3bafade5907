import vectors from "../../tests/path-vectors.json";
import { guardPath, inScope, normalizePath, OUTSIDE_WORKSPACE, PROTECTED_PATH, protectedPath } from "./paths";

test.each(vectors.cases.map((c) => [c.path, c.protected] as const))("protectedPath(%j) is %j, as natively", (path, expected) => {
  expect(protectedPath(path)).toBe(expected);
});

test.each([
  ["", OUTSIDE_WORKSPACE],
  ["/etc/passwd", OUTSIDE_WORKSPACE],
  ["C:/Users", OUTSIDE_WORKSPACE],
  ["c:notes", OUTSIDE_WORKSPACE],
  ["src\\main.ts", OUTSIDE_WORKSPACE],
  ["src/\0x", OUTSIDE_WORKSPACE],
  ["..", OUTSIDE_WORKSPACE],
  ["src/../../etc", OUTSIDE_WORKSPACE],
  ["a/../.git/config", OUTSIDE_WORKSPACE],
  [".git/config", PROTECTED_PATH],
  ["sub/.ssh/id", PROTECTED_PATH],
  [".aws", PROTECTED_PATH],
  [".codex/x", PROTECTED_PATH],
  [".agents/y", PROTECTED_PATH],
  ["web/node_modules/zod", PROTECTED_PATH],
  [".env", PROTECTED_PATH],
  ["app/.env.local", PROTECTED_PATH],
  [".dev.vars", PROTECTED_PATH],
  [".dev.vars.staging", PROTECTED_PATH],
  [".GIT/config", PROTECTED_PATH],
  ["Node_Modules", PROTECTED_PATH],
  ["keys/.env~", PROTECTED_PATH],
])("guardPath refuses %j", (path, message) => {
  expect(() => guardPath(path)).toThrow(new Error(message));
});

test.each([["src/main.ts"], ["."], ["./src/"], [".envrc"], [".environment/x"], ["a..b/c"], ["1:2"]])(
  "guardPath accepts %j",
  (path) => {
    expect(() => guardPath(path)).not.toThrow();
  },
);

test.each([
  ["./src/", "src"],
  ["src//lib/./a.ts", "src/lib/a.ts"],
  ["", "."],
  [".", "."],
  ["./", "."],
  ["Src/A", "Src/A"],
])("normalizePath(%j) is %j", (path, normal) => {
  expect(normalizePath(path)).toBe(normal);
});

test.each([
  ["src/a.ts", ["src"], true],
  ["./src/a.ts", ["./src/"], true],
  ["src", ["src"], true],
  ["srcx/a.ts", ["src"], false],
  ["src2", ["src"], false],
  ["lib/a.ts", ["src", "lib"], true],
  ["anything/at/all", ["."], true],
  ["anything", ["./"], true],
  ["anything", [""], false],
  ["anything", [], false],
  ["SRC/a.ts", ["src"], false],
  ["src/a.ts", ["src/a.ts/"], true],
])("inScope(%j, %j) is %j", (path, scopes, covered) => {
  expect(inScope(path, scopes)).toBe(covered);
});

test("inScope passes on the guard's refusal", () => {
  expect(() => inScope("../outside", ["."])).toThrow(OUTSIDE_WORKSPACE);
  expect(() => inScope("src/.env", ["src"])).toThrow(PROTECTED_PATH);
});
