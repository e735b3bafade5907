// The cloud workspace's line diff at its largest: two files of 2,000 lines,
// the most a side may have before the diff is summarised, once with every
// tenth line changed (the search by edits does the work) and once with every
// line different (the table of the two lengths does). Beside them the floor:
// `git diff --no-index` of the same texts, the whole process.
//
// Run from web/:  npx vitest bench --run --config ../bench/web/vitest.config.mjs cloud

import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { IDBFactory } from "fake-indexeddb";
import { bench, describe } from "vitest";
import { fileDiff } from "../../web/cloud/diff";
import { FakeGitHub } from "../../web/cloud/fake-github";
import { revisionHash } from "../../web/cloud/hashes";
import { indexedDbKvStore, memoryKvStore, type KvStore } from "../../web/cloud/kv";
import { CloudWorkspace } from "../../web/cloud/workspace";
import { withDefaults } from "../../web/core/settings";
import type { PreparedOperation } from "../../web/core/types";

const lines = (count: number, label: (index: number) => string) =>
  Array.from({ length: count }, (_, index) => label(index) + "\n").join("");

const base = lines(2_000, (index) => `const value${index} = ${index};`);
const scattered = lines(2_000, (index) => (index % 10 === 0 ? `let changed${index} = 0;` : `const value${index} = ${index};`));
const different = lines(2_000, (index) => `export function other${index}() {}`);

const texts = mkdtempSync(join(tmpdir(), "quorvane-diff-bench-"));
for (const [name, text] of [["base", base], ["scattered", scattered]]) writeFileSync(join(texts, name), text);

describe("fileDiff at 2,000 × 2,000 lines", () => {
  bench("every tenth line changed", () => {
    fileDiff("src/big.ts", base, scattered, "100644");
  });
  bench("floor: git diff --no-index, every tenth line changed", () => {
    spawnSync("git", ["diff", "--no-index", "--no-color", "base", "scattered"], { cwd: texts });
  });
  bench("every line different", () => {
    fileDiff("src/big.ts", base, different, "100644");
  });
});

// The saved state is rewritten whole after every change. At the staging
// bound, 100 files whose change records add up to nearly 1,000,000 bytes,
// one staging step costs: building the record and storing a structured copy
// of it (in the in-memory store and in an IndexedDB, here the in-memory
// IndexedDB the tests use), and a whole write_file step (hash check, blob id,
// limits, save), prepared and run through the workspace's tool gateway.

const STAGED = 100;
const fileText = (index: number, round = 0) => `// file ${index} round ${round}\n` + "x".repeat(9_600) + "\n";

async function stagedWorkspace(kv: KvStore) {
  const github = new FakeGitHub();
  await github.commitFiles("main", { "README.md": "# bench\n" });
  const ws = await CloudWorkspace.open("owner/name", {
    transport: github,
    kv,
    settings: () => withDefaults({ permission: "autonomous" }),
    onAuthLost: () => {},
    onChange: () => {},
  });
  for (let index = 0; index < STAGED; index++) await writeFile(ws, `src/file-${index}.ts`, fileText(index), undefined);
  return ws;
}

/** A write_file step as the agent takes it: prepared (no approval under "autonomous") and run. */
async function writeFile(ws: CloudWorkspace, path: string, content: string, expectedHash: string | undefined) {
  const { tool_prepare: prepare, tool_execute: execute } = ws.handlers;
  const prepared = (await prepare!({ tool: "write_file", args: { path, content, expectedHash } })) as PreparedOperation;
  await execute!({ id: prepared.id });
}

const memory = await stagedWorkspace(memoryKvStore());
const indexed = await stagedWorkspace(indexedDbKvStore(new IDBFactory()));
let round = 0;
let current = fileText(0);
let currentHash = await revisionHash(current);

describe(`the saved state after each change, ${STAGED} staged files (~1 MB of change records)`, () => {
  bench("save, in-memory store", async () => {
    await memory.save();
  });
  bench("save, IndexedDB", async () => {
    await indexed.save();
  });
  bench("write_file step (check, stage, save), IndexedDB", async () => {
    const next = fileText(0, ++round);
    await writeFile(indexed, "src/file-0.ts", next, currentHash);
    current = next;
    currentHash = await revisionHash(current);
  });
});
