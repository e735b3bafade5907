// The probe page: one emulator with the product's options, fed a flood as
// the shell gives it (pieces of `chunk` characters, at most `window` of them
// sent and not yet taken, taken told in steps of `step`), handed on as the
// product does (one write at a time, what came meanwhile as one text, with
// `jump=1` through the product's jump scrolling, in pieces of `piece`).
// Query: impl=x6dom|x5dom|x5canvas, data=yes|text|cat (the lines of the
// flood benchmark's file, as `cat` of it shows them), mb, rate, and the levers above
// `scrollback`, `json` and `pause`. Posts the time to the end's frame, the emulator's size,
// how late a 5 ms timer came (p50, p99, max: the longest the page was
// busy), the time between the firings of a timer set again at 0 ms each time
// it fires (busy p99 and max, measured as the flood benchmark measures the
// product) and how long the emulator spent parsing.

import { Terminal as Terminal6 } from "xterm6";
import { FitAddon as Fit6 } from "fit6";
import { Terminal as Terminal5 } from "xterm5";
import { FitAddon as Fit5 } from "fit5";
import { CanvasAddon } from "canvas5";
import { floodOfLines, jumpScroll, newJumpScan } from "../../../web/terminal/jump";

const params = new URLSearchParams(location.search);
const number = (name: string, fallback: number) => Number(params.get(name) ?? fallback);
const impl = params.get("impl") ?? "x6dom";
const data = params.get("data") ?? "yes";
const total = number("mb", 10) * 1_000_000;
const windowChars = number("window", 2 * 1024 * 1024);
const step = number("step", 256 * 1024);
const chunk = number("chunk", 4096);
const piece = number("piece", 1024);
const scrollback = number("scrollback", 3000);
const jump = params.get("jump") === "1";
// The shell's pace, in MB a second (as a plain pseudo-terminal read loop
// gives the command's output); unset, the flood comes as fast as it is taken.
const rate = number("rate", 0);
// Each chunk a string of its own, as the shell's events arrive (read from
// their JSON), rather than a view into one long text.
const fresh = params.get("fresh") === "1";
// Each chunk read from its JSON text, as the page's helper reads the shell's
// events (only for the repeating floods, whose texts are made once).
const json = params.get("json") === "1";
// After a flood's text (one that was cut, or a flood of lines as the
// product's `floodOfLines` says), the next goes this many milliseconds
// later, as the product hands it on; 0: at once.
const pause = number("pause", 0);

function post(value: unknown) {
  (window as unknown as { webkit: { messageHandlers: { probe: { postMessage(text: string): void } } } }).webkit.messageHandlers.probe.postMessage(
    JSON.stringify(value),
  );
}

// A long text that the chunks are cut from: "y" lines as a pseudo-terminal
// gives them ("y\r\n"), or lines of 78 characters.
function source(): { text: string; period: number } {
  if (data === "yes") return { text: "y\r\n".repeat(Math.ceil(chunk / 3) + 2), period: 3 };
  const lines: string[] = [];
  for (let i = 0; i < 97; i++) lines.push(`line ${i}: ${"abcdefghijklmnopqrstuvwxyz0123456789 ".repeat(3)}`.slice(0, 78) + "\r\n");
  const block = lines.join("");
  return { text: block.repeat(Math.ceil(chunk / block.length) + 2), period: block.length };
}

type AnyTerminal = any;

// The next `n` characters of the flood.
function flood(): (n: number) => string {
  if (data !== "cat") {
    const { text, period } = source();
    const texts = new Map<string, string>();
    let at = 0;
    return (n) => {
      const offset = at % period;
      at += n;
      if (!json) return text.slice(offset, offset + n);
      const key = `${offset}:${n}`;
      if (!texts.has(key)) texts.set(key, JSON.stringify(text.slice(offset, offset + n)));
      return JSON.parse(texts.get(key)!) as string;
    };
  }
  // The benchmark file's lines, made as they are needed.
  let line = 0;
  let rest = "";
  return (n) => {
    while (rest.length < n) {
      rest += `line ${line}: ${"abcdefghij"[line % 10]!.repeat(10 + (line % 90))}\r\n`;
      line++;
    }
    const piece = rest.slice(0, n);
    rest = rest.slice(n);
    return piece;
  };
}

async function main() {
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = impl === "x6dom" ? "./xterm6.css" : "./xterm5.css";
  await new Promise((resolve) => {
    link.onload = resolve;
    document.head.appendChild(link);
  });
  // The canvas measures its glyphs once: the face must be there first.
  await document.fonts.load('12px "IBM Plex Mono"');
  const container = document.getElementById("c")!;
  const options = {
    fontFamily: '"IBM Plex Mono", monospace',
    fontSize: 12,
    cursorBlink: true,
    convertEol: false,
    scrollback,
    theme: { background: "#0e0e0e", foreground: "#f1f1f1", cursor: "#f1f1f1", selectionBackground: "#88888855" },
  };
  let term: AnyTerminal;
  if (impl === "x6dom") {
    term = new Terminal6(options);
    const fit = new Fit6();
    term.loadAddon(fit);
    term.open(container);
    fit.fit();
  } else {
    term = new Terminal5({ ...options, allowProposedApi: true });
    const fit = new Fit5();
    term.loadAddon(fit);
    term.open(container);
    if (impl === "x5canvas") term.loadAddon(new CanvasAddon());
    fit.fit();
  }
  await new Promise((resolve) => setTimeout(resolve, 300));

  // Time spent in the emulator's parsing slices (a private of both versions).
  let parseMs = 0;
  const buffer = term._core._writeBuffer;
  if (buffer?._innerWrite) {
    const inner = buffer._innerWrite.bind(buffer);
    buffer._innerWrite = (...args: unknown[]) => {
      const t = performance.now();
      try {
        return inner(...args);
      } finally {
        parseMs += performance.now() - t;
      }
    };
  }

  const delays: number[] = [];
  let ticking = true;
  let due = performance.now() + 5;
  const tick = () => {
    const now = performance.now();
    delays.push(now - due);
    due = now + 5;
    if (ticking) setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  const turns: number[] = [];
  let turn = performance.now();
  const beat = () => {
    const now = performance.now();
    turns.push(now - turn);
    turn = now;
    if (ticking) setTimeout(beat, 0);
  };
  setTimeout(beat, 0);

  const next = flood();
  let sent = 0;
  let taken = 0;
  let untold = 0;
  let pumping = false;
  const waiting: string[] = [];
  let waitingCount = 0;
  let writing = false;
  let shownChars = 0;
  const scan = newJumpScan();
  let finish: () => void = () => {};
  const done = new Promise<void>((resolve) => (finish = resolve));

  const handOn = () => {
    if (waiting.length === 0) {
      writing = false;
      return;
    }
    const all = waiting.join("");
    const count = waitingCount;
    waiting.length = 0;
    waitingCount = 0;
    const keep = term.buffer.active.type === "alternate" ? undefined : scrollback + 2 * term.rows + 1;
    const shown = jump ? jumpScroll(all, scan, keep) : all;
    shownChars += shown.length;
    writing = true;
    let at = 0;
    for (; shown.length - at > piece; at += piece) term.write(shown.slice(at, at + piece));
    term.write(shown.slice(at), () => {
      untold += count;
      if (untold >= step || taken + untold >= total) {
        // The report reaches the shell, which reads on: a turn later.
        const told = untold;
        untold = 0;
        setTimeout(() => {
          taken += told;
          if (taken >= total) finish();
          if (!pumping) {
            pumping = true;
            setTimeout(pump, 0);
          }
        }, 0);
      }
      const alternate = term.buffer.active.type === "alternate";
      const flooded = shown.length < all.length || floodOfLines(shown, scan, alternate);
      if (pause > 0 && flooded) setTimeout(handOn, pause);
      else handOn();
    });
  };
  // One batch of the shell's events: as many chunks as the window allows.
  const pump = () => {
    pumping = false;
    const due = rate > 0 ? (performance.now() - start) * rate * 1000 : total;
    while (sent < total && sent - taken <= windowChars && sent < due) {
      const n = Math.min(chunk, total - sent);
      const piece = next(n);
      waiting.push(fresh && !json ? (piece + " ").slice(0, -1) : piece);
      waitingCount += n;
      sent += n;
      if (!writing) handOn();
    }
    if (sent < total && sent >= due && !pumping) {
      pumping = true;
      setTimeout(pump, 1);
    }
  };
  const start = performance.now();
  pump();
  await done;
  await new Promise((resolve) => requestAnimationFrame(resolve));
  const ms = performance.now() - start;
  ticking = false;
  delays.sort((a, b) => a - b);
  const percentile = (values: number[], p: number) =>
    [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(p * values.length))] ?? 0;
  const pick = (p: number) => +(delays[Math.min(delays.length - 1, Math.floor(p * delays.length))] ?? 0).toFixed(1);
  post({
    ms: Math.round(ms),
    parse_ms: Math.round(parseMs),
    shown_mb: +(shownChars / 1e6).toFixed(2),
    cols: term.cols,
    rows: term.rows,
    late_p50: pick(0.5),
    late_p99: pick(0.99),
    late_max: pick(1),
    busy_p99: +percentile(turns, 0.99).toFixed(1),
    busy_max: +percentile(turns, 1).toFixed(1),
  });
}

main().catch((error: unknown) => post({ error: String(error) }));
