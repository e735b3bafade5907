// The unified diff of staged changes against the base. Nothing is on disk in a
// cloud workspace, so Git cannot make it; the text is built here in the form
// `git apply` reads, with three lines of context. Very long files and very
// large change sets are summarised so a diff stays readable for a model.

export const DIFF_CONTEXT = 3;
export const DIFF_MAX_LINES = 2_000;
export const DIFF_MAX_CHARS = 200_000;

export type Kind = " " | "-" | "+";

interface Side {
  lines: string[];
  ended: boolean;
}

export interface Entry {
  kind: Kind;
  /** Index of the line on the old side (context, deletion) or the new side (insertion). */
  old: number;
  new: number;
}

function sideOf(text: string | null): Side {
  // An empty text is an empty file: no lines, nothing left unterminated.
  if (text === null || text === "") return { lines: [], ended: true };
  const lines = text.split("\n");
  if (text.endsWith("\n")) {
    lines.pop();
    return { lines, ended: true };
  }
  return { lines, ended: false };
}

/** Numbers the lines so that equal texts compare as equal numbers; an unterminated last line differs from a terminated one. */
function identities(old: Side, next: Side): [Int32Array, Int32Array] {
  const known = new Map<string, number>();
  const number = ({ lines, ended }: Side): Int32Array => {
    const ids = new Int32Array(lines.length);
    for (let index = 0; index < lines.length; index++) {
      // No line holds a line feed, so one in front marks the unterminated last line apart.
      const key = !ended && index === lines.length - 1 ? "\n" + lines[index]! : lines[index]!;
      let id = known.get(key);
      if (id === undefined) {
        id = known.size;
        known.set(key, id);
      }
      ids[index] = id;
    }
    return ids;
  };
  return [number(old), number(next)];
}

// The middle of an alignment: a[head, head + n) against b[head, head + m),
// which differ in their first and in their last lines.
interface Middle {
  a: Int32Array;
  b: Int32Array;
  head: number;
  n: number;
  m: number;
}

/**
 * The walk both ways of aligning take: from the start, every equal line is
 * kept; otherwise the old line is dropped when a shortest edit remains after
 * that (`dropKeepsShortest`, told the edits still to make), else the new line
 * is taken.
 */
function walk(
  middle: Middle,
  edits: number,
  dropKeepsShortest: (i: number, j: number, left: number) => boolean,
  entries: Entry[],
): void {
  const { a, b, head, n, m } = middle;
  let i = 0;
  let j = 0;
  let left = edits;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] === b[head + j]) {
      entries.push({ kind: " ", old: head + i, new: head + j });
      i++;
      j++;
    } else if (j >= m || (i < n && dropKeepsShortest(i, j, left))) {
      entries.push({ kind: "-", old: head + i, new: head + j });
      i++;
      left--;
    } else {
      entries.push({ kind: "+", old: head + i, new: head + j });
      j++;
      left--;
    }
  }
}

// Suffix lengths of the longest common subsequence; 2,000 lines a side keep
// the counts well inside 16 bits. Filled apart from the walk so that the
// walk's closure does not hold the loop's variables.
function lengthsTable({ a, b, head, n, m }: Middle): Uint16Array {
  const width = m + 1;
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        a[head + i] === b[head + j]
          ? table[(i + 1) * width + j + 1]! + 1
          : Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
    }
  }
  return table;
}

/** The whole table of common-subsequence lengths of the suffixes; the work is the product of the two lengths. */
function walkTable(middle: Middle, entries: Entry[]): void {
  const table = lengthsTable(middle);
  const width = middle.m + 1;
  walk(middle, 0, (i, j) => table[(i + 1) * width + j]! >= table[i * width + j + 1]!, entries);
}

interface Fronts {
  fronts: Int32Array;
  starts: number[];
  lows: number[];
  highs: number[];
  edits: number;
}

/**
 * The distances to the end from a search backwards from the end over the
 * edit graph's diagonals: for every number of edits d up to the shortest
 * edit, how far back each diagonal gets with d edits. The work grows with the
 * lines times the edits, not with the product of the lengths; undefined once
 * it would fill more than `budget` cells.
 */
function searchFronts({ a, b, head, n, m }: Middle, budget: number): Fronts | undefined {
  const delta = n - m;
  // fronts[starts[d] + (k - lows[d]) / 2]: the smallest old index on
  // diagonal k (old index minus new index) from which the end is reached with
  // d edits or fewer; `unreached` where none is. Along a diagonal the distance
  // to the end never grows, so every later point of it reaches the end so too.
  const unreached = n + 1;
  let fronts = new Int32Array(Math.min(budget, Math.max(16, 4 * (n + m))));
  const starts: number[] = [];
  const lows: number[] = [];
  const highs: number[] = [];
  let edits = -1;
  let used = 0;
  for (let d = 0; edits < 0; d++) {
    let low = delta - d;
    if (low < -m) low += ((-m - low + 1) >> 1) << 1;
    let high = delta + d;
    if (high > n) high -= ((high - n + 1) >> 1) << 1;
    const start = used;
    used += ((high - low) >> 1) + 1;
    if (used > budget) return undefined;
    if (used > fronts.length) {
      const grown = new Int32Array(Math.min(budget, Math.max(used, 2 * fronts.length)));
      grown.set(fronts);
      fronts = grown;
    }
    if (d === 0) {
      let x = n;
      let y = m;
      while (x > 0 && y > 0 && a[head + x - 1] === b[head + y - 1]) {
        x--;
        y--;
      }
      if (x === 0 && y === 0) edits = 0;
      fronts[start] = x;
    } else {
      const previousStart = starts[d - 1]!;
      const previousLow = lows[d - 1]!;
      const previousHigh = highs[d - 1]!;
      let out = start;
      for (let k = low; k <= high; k += 2, out++) {
        // One edit more than from diagonal k + 1 (an old line dropped) or
        // from k - 1 (a new line taken), within the grid; `unreached` fails
        // both bounds.
        const first = k > 0 ? k : 0;
        let x = unreached;
        if (k + 1 <= previousHigh) {
          let at = fronts[previousStart + ((k + 1 - previousLow) >> 1)]! - 1;
          if (at < first) at = first;
          if (at < n && at <= m + k) x = at;
        }
        if (k - 1 >= previousLow) {
          let at = fronts[previousStart + ((k - 1 - previousLow) >> 1)]!;
          if (at < first) at = first;
          if (at < x && at < m + k) x = at;
        }
        if (x !== unreached) {
          let y = x - k;
          while (x > 0 && y > 0 && a[head + x - 1] === b[head + y - 1]) {
            x--;
            y--;
          }
          if (x === 0 && y === 0) edits = d;
        }
        fronts[out] = x;
      }
    }
    starts.push(start);
    lows.push(low);
    highs.push(high);
  }
  return { fronts, starts, lows, highs, edits };
}

/** The walk over the search's distances; false, having written nothing, when the search ran out of budget. */
function walkSearch(middle: Middle, budget: number, entries: Entry[]): boolean {
  const found = searchFronts(middle, budget);
  if (found === undefined) return false;
  const { fronts, starts, lows, highs, edits } = found;
  // Dropping old line i at (i, j), with `left` edits to go, keeps a shortest
  // edit when the end is reached from (i + 1, j) with one edit fewer.
  walk(
    middle,
    edits,
    (i, j, left) => {
      const d = left - 1;
      const k = i + 1 - j;
      return k >= lows[d]! && k <= highs[d]! && i + 1 >= fronts[starts[d]! + ((k - lows[d]!) >> 1)]!;
    },
    entries,
  );
  return true;
}
/** The cells the search fills to find an edit of `edits` steps: row d has at most d + 1 of them, never more than the diagonals. */
function cellsFor(edits: number, n: number, m: number): number {
  const widest = ((n + m) >> 1) + 1;
  if (edits + 1 <= widest) return ((edits + 1) * (edits + 2)) / 2;
  return (widest * (widest + 1)) / 2 + (edits + 1 - widest) * widest;
}

/**
 * Half the table's cells, or none at all when the lines that only one side
 * has (each of them an edit) already make the search dearer than that.
 */
function searchCells(middle: Middle): number {
  const { a, b, head, n, m } = middle;
  const half = (n * m) / 2;
  let most = 0;
  for (let i = 0; i < n; i++) most = Math.max(most, a[head + i]!);
  for (let j = 0; j < m; j++) most = Math.max(most, b[head + j]!);
  const inA = new Uint8Array(most + 1);
  const inB = new Uint8Array(most + 1);
  for (let i = 0; i < n; i++) inA[a[head + i]!] = 1;
  for (let j = 0; j < m; j++) inB[b[head + j]!] = 1;
  let alone = 0;
  for (let i = 0; i < n; i++) alone += 1 - inB[a[head + i]!]!;
  for (let j = 0; j < m; j++) alone += 1 - inA[b[head + j]!]!;
  return cellsFor(alone, n, m) > half ? 0 : half;
}

/**
 * The shortest edit from `a` to `b` as entries in order: of all shortest
 * edits, the one the walk from the start makes. Equal first and last lines
 * are context without any search. The middle is searched by the number of
 * edits, which is fast when a few lines changed; when a great many did, the
 * search would cost more than the table of the two lengths and the table
 * takes over. `searchBudget` (cells the search may fill before that; half the
 * table's cells by default) is there for tests.
 */
export function alignLines(a: Int32Array, b: Int32Array, searchBudget?: number): Entry[] {
  const entries: Entry[] = [];
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) {
    entries.push({ kind: " ", old: head, new: head });
    head++;
  }
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const middle: Middle = { a, b, head, n: a.length - head - tail, m: b.length - head - tail };
  if (!walkSearch(middle, searchBudget ?? searchCells(middle), entries)) walkTable(middle, entries);
  for (let k = 0; k < tail; k++) {
    entries.push({ kind: " ", old: a.length - tail + k, new: b.length - tail + k });
  }
  return entries;
}

function range(start: number, count: number): string {
  const first = count === 0 ? start : start + 1;
  return count === 1 ? `${first}` : `${first},${count}`;
}

/** The diff of one file; the empty text when nothing changed. `null` stands for a file that does not exist on that side. */
export function fileDiff(path: string, oldText: string | null, newText: string | null, mode: string): string {
  if (oldText === newText) return "";
  const old = sideOf(oldText);
  const next = sideOf(newText);
  const header = `diff --git a/${path} b/${path}`;
  if (old.lines.length > DIFF_MAX_LINES || next.lines.length > DIFF_MAX_LINES) {
    return `${header} (${old.lines.length} → ${next.lines.length} lines; too large to show as a diff)\n`;
  }
  const out = [header];
  if (oldText === null) out.push(`new file mode ${mode}`);
  if (newText === null) out.push(`deleted file mode ${mode}`);
  out.push(oldText === null ? "--- /dev/null" : `--- a/${path}`);
  out.push(newText === null ? "+++ /dev/null" : `+++ b/${path}`);

  const [a, b] = identities(old, next);
  const entries = alignLines(a, b);
  const changes: number[] = [];
  entries.forEach((entry, index) => {
    if (entry.kind !== " ") changes.push(index);
  });
  const reach = 2 * DIFF_CONTEXT + 1;
  let c = 0;
  while (c < changes.length) {
    let last = c;
    while (last + 1 < changes.length && changes[last + 1]! - changes[last]! <= reach) last++;
    const from = Math.max(0, changes[c]! - DIFF_CONTEXT);
    const to = Math.min(entries.length - 1, changes[last]! + DIFF_CONTEXT);
    const hunk = entries.slice(from, to + 1);
    const oldCount = hunk.filter((entry) => entry.kind !== "+").length;
    const newCount = hunk.filter((entry) => entry.kind !== "-").length;
    out.push(`@@ -${range(hunk[0]!.old, oldCount)} +${range(hunk[0]!.new, newCount)} @@`);
    for (const entry of hunk) {
      const onOld = entry.kind !== "+";
      const text = onOld ? old.lines[entry.old]! : next.lines[entry.new]!;
      out.push(entry.kind + text);
      const lastOld = onOld && !old.ended && entry.old === old.lines.length - 1;
      const lastNew = entry.kind !== "-" && !next.ended && entry.new === next.lines.length - 1;
      if (lastOld || lastNew) out.push("\\ No newline at end of file");
    }
    c = last + 1;
  }
  return out.join("\n") + "\n";
}

function withoutCutPair(text: string): string {
  const last = text.charCodeAt(text.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? text.slice(0, -1) : text;
}

/** Joins file diffs; past the character limit, whole files are left out and a note says how many. */
export function combineDiffs(diffs: readonly string[]): string {
  const parts = diffs.filter((diff) => diff !== "");
  const whole = parts.join("");
  if (whole.length <= DIFF_MAX_CHARS) return whole;
  const note = (left: number) =>
    `… ${left} of ${parts.length} changed file(s) are not shown in full: a diff is limited to ${DIFF_MAX_CHARS} characters.\n`;
  const budget = DIFF_MAX_CHARS - note(parts.length).length;
  let taken = "";
  let count = 0;
  while (count < parts.length && taken.length + parts[count]!.length <= budget) taken += parts[count++];
  if (count === 0) taken = withoutCutPair(parts[0]!.slice(0, budget - 1)) + "\n";
  return taken + note(parts.length - count);
}
