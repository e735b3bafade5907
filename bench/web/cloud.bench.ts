// The cloud workspace's line diff at its largest: two files of 2,000 lines,
// the most a side may have before the diff is summarised, once nearly equal
// (the common prefix and suffix take the work away) and once with every
// line different (the whole table is filled).
//
// Run from web/:  npx vitest bench --run --config ../bench/web/vitest.config.mjs cloud

import { bench, describe } from "vitest";
import { fileDiff } from "../../web/cloud/diff";

const lines = (count: number, label: (index: number) => string) =>
  Array.from({ length: count }, (_, index) => label(index) + "\n").join("");

const base = lines(2_000, (index) => `const value${index} = ${index};`);
const scattered = lines(2_000, (index) => (index % 10 === 0 ? `let changed${index} = 0;` : `const value${index} = ${index};`));
const different = lines(2_000, (index) => `export function other${index}() {}`);

describe("fileDiff at 2,000 × 2,000 lines", () => {
  bench("every tenth line changed", () => {
    fileDiff("src/big.ts", base, scattered, "100644");
  });
  bench("every line different", () => {
    fileDiff("src/big.ts", base, different, "100644");
  });
});
