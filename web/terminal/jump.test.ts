import { Terminal } from "@xterm/xterm";
import { jumpScroll, newJumpScan } from "./jump";

// The real emulator, not opened: it parses into its buffer all the same.
const ROWS = 4;
const SCROLLBACK = 6;
const KEEP = SCROLLBACK + 2 * ROWS + 1;

function emulator(): Terminal {
  return new Terminal({ cols: 12, rows: ROWS, scrollback: SCROLLBACK, allowProposedApi: true });
}

function write(term: Terminal, text: string): Promise<void> {
  return new Promise((resolve) => term.write(text, resolve));
}

// Every cell of the buffer with its colours and weight, the cursor and the screen in use.
function picture(term: Terminal): string {
  const buffer = term.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y)!;
    let row = line.isWrapped ? "+" : "|";
    for (let x = 0; x < term.cols; x++) {
      const cell = line.getCell(x)!;
      row += `${cell.getChars() || " "}${cell.getFgColor()}.${cell.getBgColor()}.${cell.isBold()}`;
    }
    rows.push(row);
  }
  return `${buffer.type} ${buffer.cursorX},${buffer.cursorY}\n${rows.join("\n")}`;
}

function lines(count: number, make: (i: number) => string): string {
  return Array.from({ length: count }, (_, i) => make(i)).join("");
}

// Each stream goes to one emulator as it is and to another in the given
// texts, each through the jump: both must end the same.
const cases: { name: string; texts: string[]; cuts: boolean; kept?: string }[] = [
  // A bare line feed keeps the cursor's column, which the lines cut would have moved.
  { name: "bare line feeds", texts: ["abc\u001b[K" + lines(60, (i) => `x${i % 7}\n`)], cuts: false },
  { name: "lines after a prompt", texts: ["abc\u001b[K" + lines(60, (i) => `x${i}\r\n`)], cuts: true },
  {
    name: "lines whose ends come in another text",
    texts: [lines(30, (i) => `p${i}\r\n`) + "p30", lines(40, (i) => `\r\nq${i}`)],
    cuts: true,
  },
  { name: "plain short lines", texts: [lines(200, (i) => `y${i}\r\n`)], cuts: true },
  { name: "lines the screen wraps", texts: [lines(90, (i) => `${"w".repeat(i % 30)}\r\n`)], cuts: true },
  {
    name: "coloured lines",
    texts: [lines(120, (i) => `\u001b[3${i % 8}mline ${i}\u001b[0m \u001b[1mmore\r\n`) + "\u001b[32mstill green"],
    cuts: true,
  },
  {
    name: "a colour set before the stretch and changed inside it",
    texts: ["\u001b[41m", lines(100, (i) => (i === 40 ? "\u001b[1;33mx\r\n" : `z${i}\r\n`)), "end"],
    cuts: true,
  },
  {
    name: "a title set between floods",
    texts: [lines(60, (i) => `a${i}\r\n`) + "\u001b]0;title\u0007" + lines(60, (i) => `b${i}\r\n`)],
    cuts: true,
  },
  {
    name: "a cursor move inside the flood",
    texts: [lines(80, (i) => `c${i}\r\n`) + "\u001b[2A\u001b[5Cmoved" + lines(10, (i) => `d${i}\r\n`)],
    cuts: true,
  },
  {
    name: "an escape begun in one text and ended in the next",
    texts: [lines(50, (i) => `e${i}\r\n`) + "\u001b[3", "1m" + lines(50, (i) => `f${i}\r\n`)],
    cuts: true,
  },
  {
    name: "a title still open when the flood comes",
    texts: ["\u001b]0;open title ", lines(60, (i) => `g${i}\r\n`), "\u0007" + lines(60, (i) => `h${i}\r\n`)],
    cuts: true,
  },
  {
    name: "the alternate screen",
    texts: ["\u001b[?1049h", lines(80, (i) => `alt${i}\r\n`), "\u001b[?1049l" + lines(40, (i) => `n${i}\r\n`)],
    cuts: false,
  },
  {
    name: "a scroll region",
    texts: ["\u001b[2;3r", lines(80, (i) => `r${i}\r\n`), "\u001b[r" + lines(60, (i) => `s${i}\r\n`)],
    cuts: true,
  },
  { name: "too few lines to cut", texts: [lines(KEEP, (i) => `k${i}\r\n`)], cuts: false },
  { name: "a bell in every line", texts: [lines(60, (i) => `b${i}\u0007\r\n`)], cuts: false, kept: "\u0007" },
  { name: "a line erased in every line", texts: [lines(60, (i) => `\u001b[Kq${i}\r\n`)], cuts: false, kept: "\u001b[K" },
];

const count = (text: string, part: string) => text.split(part).length - 1;

test.each(cases)("$name ends as the emulator shows it without the jump", async ({ texts, cuts, kept }) => {
  const straight = emulator();
  await write(straight, texts.join(""));

  const jumped = emulator();
  const scan = newJumpScan();
  let handed = "";
  for (const text of texts) {
    const normal = jumped.buffer.active.type === "normal";
    const shown = jumpScroll(text, scan, normal ? KEEP : undefined);
    handed += shown;
    await write(jumped, shown);
  }

  expect(picture(jumped)).toBe(picture(straight));
  const all = texts.join("");
  if (cuts) expect(handed.length).toBeLessThan(all.length);
  else expect(handed).toBe(all);
  // What is more than printing and moving on is never cut.
  if (kept) expect(count(handed, kept)).toBe(count(all, kept));
  straight.dispose();
  jumped.dispose();
});

test("a flood of a million lines goes to the emulator as the last screens of it", () => {
  const text = "y\r\n".repeat(1_000_000);
  const shown = jumpScroll(text, newJumpScan(), 3000 + 2 * 24 + 1);
  expect(shown).toBe("y\r\n".repeat(3000 + 2 * 24 + 1));
});
