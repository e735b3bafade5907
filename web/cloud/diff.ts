// The unified diff of staged changes against the base. Nothing is on disk in a
// cloud workspace, so Git cannot make it; the text is built here in the form
// `git apply` reads, with three lines of context. Very long files and very
// large change sets are summarised so a diff stays readable for a model.

export const DIFF_CONTEXT = 3;
export const DIFF_MAX_LINES = 2_000;
export const DIFF_MAX_CHARS = 200_000;

type Kind = " " | "-" | "+";

interface Side {
  lines: string[];
  ended: boolean;
}

interface Entry {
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
  const number = (side: Side): Int32Array => {
    const ids = new Int32Array(side.lines.length);
    side.lines.forEach((line, index) => {
      const key = (!side.ended && index === side.lines.length - 1 ? "\n" : " ") + line;
      let id = known.get(key);
      if (id === undefined) {
        id = known.size;
        known.set(key, id);
      }
      ids[index] = id;
    });
    return ids;
  };
  return [number(old), number(next)];
}

function align(a: Int32Array, b: Int32Array): Entry[] {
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
  // Suffix lengths of the longest common subsequence; 2,000 lines a side keep
  // the counts well inside 16 bits.
  const table = new Uint16Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        a[head + i] === b[head + j]
          ? table[(i + 1) * width + j + 1]! + 1
          : Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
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
  const entries = align(a, b);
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
