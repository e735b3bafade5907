import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { alignLines, combineDiffs, DIFF_MAX_CHARS, fileDiff, type Entry } from "./diff";

// Every diff is handed to real Git, which must accept it against the old text.
const scratch = mkdtempSync(join(tmpdir(), "quorvane-diff-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

let repos = 0;
function gitApplies(files: Record<string, string | null>, patch: string): string {
  const repo = join(scratch, `r${repos++}`);
  mkdirSync(repo);
  const git = (...args: string[]) =>
    spawnSync("git", ["-c", "core.autocrlf=false", ...args], { cwd: repo, encoding: "utf8", env: { ...process.env, GIT_CONFIG_NOSYSTEM: "1", HOME: repo } });
  git("init", "-q");
  for (const [path, text] of Object.entries(files)) {
    if (text === null) continue;
    mkdirSync(dirname(join(repo, path)), { recursive: true });
    writeFileSync(join(repo, path), text);
  }
  writeFileSync(join(repo, "change.patch"), patch);
  const result = git("apply", "--check", "change.patch");
  return result.status === 0 ? "ok" : `${result.stderr}\n${patch}`;
}

const numbered = (count: number, from = 1) => Array.from({ length: count }, (_, i) => `line ${from + i}\n`).join("");

describe("fileDiff", () => {
  it("writes the exact unified form with three lines of context", () => {
    const old = numbered(10);
    const next = old.replace("line 5\n", "line five\n");
    expect(fileDiff("src/a.txt", old, next, "100644")).toBe(
      [
        "diff --git a/src/a.txt b/src/a.txt",
        "--- a/src/a.txt",
        "+++ b/src/a.txt",
        "@@ -2,7 +2,7 @@",
        " line 2",
        " line 3",
        " line 4",
        "-line 5",
        "+line five",
        " line 6",
        " line 7",
        " line 8",
        "",
      ].join("\n"),
    );
  });

  it("answers nothing for equal texts", () => {
    expect(fileDiff("a", "x\n", "x\n", "100644")).toBe("");
  });

  it.each([
    ["a change in the middle", numbered(20), numbered(20).replace("line 10\n", "ten\n")],
    ["lines added at the start", numbered(8), "new 1\nnew 2\n" + numbered(8)],
    ["lines removed at the end", numbered(8), numbered(5)],
    ["two far changes: two hunks", numbered(40), numbered(40).replace("line 3\n", "three\n").replace("line 35\n", "")],
    ["changes eight apart", numbered(30), numbered(30).replace("line 5\n", "five\n").replace("line 13\n", "thirteen\n")],
    ["changes seven apart", numbered(30), numbered(30).replace("line 5\n", "five\n").replace("line 12\n", "twelve\n")],
    ["a final line feed removed", "a\nb\nc\n", "a\nb\nc"],
    ["a final line feed added", "a\nb\nc", "a\nb\nc\n"],
    ["both sides unterminated, last line changed", "a\nb\nc", "a\nb\nC"],
    ["unterminated last line kept while earlier lines change", "a\nb\nc", "A\nb\nc"],
    ["everything replaced", "a\nb\n", "c\nd\ne\n"],
    ["repeated lines", "x\nx\nx\ny\nx\n", "x\ny\nx\nx\nx\nx\n"],
    ["a new file", null, "one\ntwo\n"],
    ["a new file without a final line feed", null, "one"],
    ["a deleted file", "one\ntwo\n", null],
    ["a deleted file without a final line feed", "one\ntwo", null],
    ["a file emptied", "one\ntwo\n", ""],
    ["an empty file filled", "", "one\n"],
    ["carriage returns kept", "a\r\nb\r\n", "a\r\nB\r\n"],
  ])("%s applies with git apply --check", (_name, old, next) => {
    const patch = fileDiff("dir/file.txt", old, next, "100644");
    expect(patch).not.toBe("");
    expect(gitApplies({ "dir/file.txt": old }, patch)).toBe("ok");
  });

  it("random edits of a file always apply", () => {
    let seed = 7;
    const random = (below: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % below;
    };
    const files: Record<string, string | null> = {};
    const patches: string[] = [];
    for (let round = 0; round < 30; round++) {
      const lines = Array.from({ length: 5 + random(40) }, () => `v${random(6)}`);
      const changed = lines.flatMap((line) => {
        const roll = random(10);
        if (roll === 0) return [];
        if (roll === 1) return [line, `new${random(4)}`];
        if (roll === 2) return [`changed${random(3)}`];
        return [line];
      });
      const end = (list: string[], ended: boolean) => list.join("\n") + (ended && list.length > 0 ? "\n" : "");
      const old = end(lines, random(4) !== 0);
      files[`f${round}.txt`] = old;
      patches.push(fileDiff(`f${round}.txt`, old, end(changed, random(4) !== 0), "100644"));
    }
    expect(gitApplies(files, combineDiffs(patches))).toBe("ok");
  });

  it("marks new and deleted files with their mode", () => {
    expect(fileDiff("run.sh", null, "echo\n", "100755")).toBe(
      "diff --git a/run.sh b/run.sh\nnew file mode 100755\n--- /dev/null\n+++ b/run.sh\n@@ -0,0 +1 @@\n+echo\n",
    );
    expect(fileDiff("run.sh", "echo", null, "100755")).toBe(
      "diff --git a/run.sh b/run.sh\ndeleted file mode 100755\n--- a/run.sh\n+++ /dev/null\n@@ -1 +0,0 @@\n-echo\n\\ No newline at end of file\n",
    );
  });

  it("summarises a side of more than 2,000 lines", () => {
    expect(fileDiff("big", numbered(2_001), numbered(3), "100644")).toBe(
      "diff --git a/big b/big (2001 → 3 lines; too large to show as a diff)\n",
    );
    expect(fileDiff("big", numbered(2_000), numbered(2_000, 2), "100644")).toContain("@@ -1,4 +1,3 @@");
  });
});

describe("combineDiffs", () => {
  const sized = (name: string, chars: number) => {
    const head = `diff --git a/${name} b/${name}\n`;
    return head + "+".repeat(chars - head.length - 1) + "\n";
  };

  it("joins diffs that fit, leaving out empty ones", () => {
    expect(combineDiffs(["a\n", "", "b\n"])).toBe("a\nb\n");
    const fits = [sized("a", 100_000), sized("b", 100_000)];
    expect(combineDiffs(fits)).toBe(fits.join(""));
  });

  it("leaves whole files out past the limit and counts them in a note", () => {
    const parts = [sized("a", 90_000), sized("b", 90_000), sized("c", 90_000)];
    const combined = combineDiffs(parts);
    expect(combined.startsWith(parts[0]! + parts[1]!)).toBe(true);
    expect(combined.endsWith("… 1 of 3 changed file(s) are not shown in full: a diff is limited to 200000 characters.\n")).toBe(true);
    expect(combined.length).toBeLessThanOrEqual(DIFF_MAX_CHARS);
  });

  it("cuts a first file that alone is too large, never between the halves of a pair", () => {
    const note = "… 2 of 2 changed file(s) are not shown in full: a diff is limited to 200000 characters.\n";
    const budget = DIFF_MAX_CHARS - note.length;
    const first = "x".repeat(budget - 2) + "😀".repeat(100);
    const combined = combineDiffs([first, "second\n"]);
    expect(combined === "x".repeat(budget - 2) + "\n" + note).toBe(true);
    expect(combined.length).toBeLessThanOrEqual(DIFF_MAX_CHARS);
  });
});

// The walk over a whole table of common-subsequence lengths that the line diff
// used before; the faster search must choose exactly the same edit, entry for
// entry, so hunks and text stay as they were.
function tableAlign(a: Int32Array, b: Int32Array): Entry[] {
  const entries: Entry[] = [];
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) {
    entries.push({ kind: " ", old: head, new: head });
    head++;
  }
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const n = a.length - head - tail;
  const m = b.length - head - tail;
  const width = m + 1;
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        a[head + i] === b[head + j] ? table[(i + 1) * width + j + 1]! + 1 : Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] === b[head + j]) {
      entries.push({ kind: " ", old: head + i, new: head + j });
      i++;
      j++;
    } else if (j >= m || (i < n && table[(i + 1) * width + j]! >= table[i * width + j + 1]!)) {
      entries.push({ kind: "-", old: head + i, new: head + j });
      i++;
    } else {
      entries.push({ kind: "+", old: head + i, new: head + j });
      j++;
    }
  }
  for (let k = 0; k < tail; k++) entries.push({ kind: " ", old: a.length - tail + k, new: b.length - tail + k });
  return entries;
}

describe("alignLines", () => {
  const ids = (text: string) => Int32Array.from(text, (c) => c.charCodeAt(0));
  const range = (count: number, id: (index: number) => number) => Int32Array.from({ length: count }, (_, index) => id(index));
  let seed = 11;
  const random = (below: number) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % below;
  };
  const edited = (base: Int32Array, rate: number, alphabet: number) =>
    Int32Array.from(
      [...base].flatMap((id) => {
        const roll = random(100);
        if (roll < rate) return [];
        if (roll < 2 * rate) return [id, random(alphabet)];
        if (roll < 3 * rate) return [random(alphabet)];
        return [id];
      }),
    );

  const named: [string, Int32Array, Int32Array][] = [
    ["both empty", ids(""), ids("")],
    ["old empty", ids(""), ids("abc")],
    ["new empty", ids("abc"), ids("")],
    ["equal", ids("abcabc"), ids("abcabc")],
    ["all different", ids("abcd"), ids("wxyz")],
    ["a swap", ids("ab"), ids("ba")],
    ["ties between dropping and taking", ids("abab"), ids("baba")],
    ["repeated lines", ids("xxxyx"), ids("xyxxxx")],
    ["one line in many", ids("a"), ids("bbbabbb")],
    ["many lines to one", ids("bbbabbb"), ids("a")],
    ["a block moved", ids("abcdefgh"), ids("efghabcd")],
    ["grows at both ends", ids("mmm"), ids("xmmmy")],
    ["the classic pair", ids("abcabba"), ids("cbabac")],
    ["2,000 lines, every tenth changed", range(2_000, (i) => i), range(2_000, (i) => (i % 10 === 0 ? 5_000 + i : i))],
    ["2,000 lines, all different", range(2_000, (i) => i), range(2_000, (i) => 5_000 + i)],
    ["2,000 lines against 3 of them", range(2_000, (i) => i), range(3, (i) => i * 700)],
    ["2,000 lines of a few values, shuffled", range(2_000, () => random(3)), range(2_000, () => random(3))],
  ];
  // The search itself, with no budget, and the product's choice between it and the table.
  it.each(named)("%s: the same edit as the whole table", (_name, a, b) => {
    const table = tableAlign(a, b);
    expect(alignLines(a, b, Infinity)).toEqual(table);
    expect(alignLines(a, b)).toEqual(table);
  });

  it("the same edit as the whole table on generated pairs, few values or many, lightly or wholly changed", () => {
    for (let round = 0; round < 300; round++) {
      const alphabet = 2 + random(round % 3 === 0 ? 3 : 30);
      const old = range(random(60), () => random(alphabet));
      const next = round % 4 === 0 ? range(random(60), () => random(alphabet)) : edited(old, 3 + random(30), alphabet);
      const table = tableAlign(old, next);
      expect(alignLines(old, next, Infinity), `round ${round}`).toEqual(table);
      expect(alignLines(old, next), `round ${round}`).toEqual(table);
    }
  });
});
