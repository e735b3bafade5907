// The emulators of the open shells, one per terminal id, kept outside React:
// a shell keeps running and keeps its screen while its tab is hidden, the
// panel is closed or the page renders again. An entry is made by the first
// mount of its view and disposed when its id leaves the store's `terminals`.

import { FitAddon } from "@xterm/addon-fit";
import { Terminal, type ITheme } from "@xterm/xterm";
import { CommandBridge } from "../core/bridge";
import { errorText } from "../core/errors";
import { listenEvent } from "../core/native";
import type { AppState, AppStoreApi } from "../core/store";
import { floodOfLines, jumpScroll, newJumpScan, type JumpScan } from "./jump";

export const THEMES: Readonly<Record<AppState["resolvedTheme"], ITheme>> = Object.freeze({
  light: { background: "#ffffff", foreground: "#141414", cursor: "#141414", selectionBackground: "#88888855" },
  dark: { background: "#0e0e0e", foreground: "#f1f1f1", cursor: "#f1f1f1", selectionBackground: "#88888855" },
});

export const SESSION_ENDED = "[Session ended]";

/**
 * The shell stops sending once a window of its output (128 Ki characters) is
 * on its way and not yet taken by the emulator. What the emulator has taken
 * is told in steps of this many characters, well below that window, so the
 * shell never waits on a report the page still holds back.
 */
export const TAKEN_STEP = 32 * 1024;

/**
 * The emulator parses its writes whole, one after the other, between frames
 * and other tasks: a long text goes to it in pieces of this many characters,
 * so no piece keeps the page busy for long.
 */
export const WRITE_PIECE = 1024;

/**
 * After a flood's text (one that had to be cut, or a flood of lines as
 * `floodOfLines` says) is parsed, the next waits this long before it goes,
 * so what comes meanwhile is cut with it (here, or by the shell while its
 * window is full) instead of parsed in round after round, and the page's
 * thread is free between for frames and answers. Output no cut can shorten
 * (a long line, a full-screen program's) goes on at once, as a pause would
 * only slow it; so does what follows a short text, such as a prompt or an
 * echo.
 */
export const FLOOD_PAUSE_MS = 16;

interface OutputChunk {
  id: string;
  data: string;
}

export interface TerminalEntry {
  readonly id: string;
  readonly term: Terminal;
  readonly fit: FitAddon;
  /** The native `terminal_start` has answered. */
  started: boolean;
  /** The entry has been disposed. */
  closed: boolean;
  readonly cleanups: (() => void)[];
  /** The element was moved into a new container and waits for its first fit there. */
  moved: boolean;
  /** The buffer line at the top of the viewport when the view was last unmounted. */
  viewportTop: number;
  /** Characters the emulator has taken that the shell has not been told of. */
  untold: number;
  /** Output waiting for the emulator to finish its write in progress, and how many of the shell's characters it holds. */
  waiting: string[];
  waitingCount: number;
  /** A write is with the emulator and not yet parsed. */
  writing: boolean;
  /** Where the emulator's parser stands after what it was handed. */
  readonly scan: JumpScan;
}

const entries = new Map<string, TerminalEntry>();

export function terminalEntry(id: string): TerminalEntry | undefined {
  return entries.get(id);
}

export function terminalIds(): string[] {
  return [...entries.keys()];
}

function createEntry(id: string, container: HTMLElement, store: AppStoreApi): TerminalEntry {
  const term = new Terminal({
    fontFamily: '"IBM Plex Mono", monospace',
    fontSize: 12,
    cursorBlink: true,
    convertEol: false,
    // The shell cuts held-back output for this scrollback
    // (page_scrollback_lines in src/process/terminal_jump.hpp): they must match.
    scrollback: 3000,
    theme: THEMES[store.getState().resolvedTheme],
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);
  fit.fit();
  const entry: TerminalEntry = {
    id,
    term,
    fit,
    started: false,
    closed: false,
    cleanups: [],
    moved: false,
    viewportTop: 0,
    untold: 0,
    waiting: [],
    waitingCount: 0,
    writing: false,
    scan: newJumpScan(),
  };
  entries.set(id, entry);
  // The entry follows the store it was made for: a new theme reaches it, and
  // its id leaving `terminals` (its tab closed, a workspace change) disposes
  // it and ends its shell.
  entry.cleanups.push(
    store.subscribe((state, previous) => {
      if (!state.terminals.includes(id)) disposeTerminal(id);
      else if (state.resolvedTheme !== previous.resolvedTheme) term.options.theme = THEMES[state.resolvedTheme];
    }),
  );
  void connect(entry, store);
  return entry;
}

// Listeners first, so no early output of the shell is lost; then the shell;
// then the input. After each await the entry may have been disposed.
async function connect(entry: TerminalEntry, store: AppStoreApi): Promise<void> {
  const { id, term } = entry;
  try {
    const offOutput = await listenEvent<OutputChunk>("terminal-output", (payload) => {
      if (payload.id !== id || entry.closed) return;
      show(entry, payload.data, payload.data.length);
    });
    if (entry.closed) return offOutput();
    entry.cleanups.push(offOutput);

    const offExit = await listenEvent<{ id: string }>("terminal-exit", (payload) => {
      if (payload.id === id && !entry.closed) show(entry, `\r\n${SESSION_ENDED}\r\n`, 0);
    });
    if (entry.closed) return offExit();
    entry.cleanups.push(offExit);

    await CommandBridge("terminal_start", { id, cols: term.cols, rows: term.rows });
    entry.started = true;
    if (entry.closed) {
      // Disposed while the shell started: the disposal could not close it.
      await CommandBridge("terminal_close", { id }).catch(() => undefined);
      return;
    }

    const input = term.onData((data) => {
      CommandBridge("terminal_write", { id, data }).catch((error: unknown) => store.getState().report(error));
    });
    entry.cleanups.push(() => input.dispose());
    term.focus();
  } catch (error) {
    if (!entry.closed) show(entry, `\r\n${errorText(error)}`, 0);
  }
}

// Text for the emulator, `count` of its characters the shell's output. While
// the emulator parses one write the rest waits here; then all that waited
// goes as one, with what would scroll past the scrollback unseen cut out,
// after a pause when the write was a flood's.
function show(entry: TerminalEntry, text: string, count: number): void {
  entry.waiting.push(text);
  entry.waitingCount += count;
  if (!entry.writing) handOn(entry);
}

function handOn(entry: TerminalEntry): void {
  if (entry.closed || entry.waiting.length === 0) {
    entry.writing = false;
    return;
  }
  const { term } = entry;
  const text = entry.waiting.length === 1 ? entry.waiting[0]! : entry.waiting.join("");
  const count = entry.waitingCount;
  entry.waiting = [];
  entry.waitingCount = 0;
  const normal = term.buffer.active.type !== "alternate";
  const keepLines = normal ? (term.options.scrollback ?? 1000) + 2 * term.rows + 1 : undefined;
  const shown = jumpScroll(text, entry.scan, keepLines);
  // What was cut is taken now: the shell reads on while the emulator parses
  // the rest, and the next text has more to cut.
  const cut = Math.min(count, text.length - shown.length);
  if (cut > 0) taken(entry, cut);
  entry.writing = true;
  let at = 0;
  for (; shown.length - at > WRITE_PIECE; at += WRITE_PIECE) term.write(shown.slice(at, at + WRITE_PIECE));
  // The emulator's callback says when the last piece is parsed, so the shell
  // is held at the emulator's pace.
  term.write(shown.slice(at), () => {
    taken(entry, count - cut);
    const alternate = term.buffer.active.type === "alternate";
    if (cut > 0 || floodOfLines(shown, entry.scan, alternate)) setTimeout(() => handOn(entry), FLOOD_PAUSE_MS);
    else handOn(entry);
  });
}

function taken(entry: TerminalEntry, count: number): void {
  if (entry.closed) return;
  entry.untold += count;
  if (entry.untold < TAKEN_STEP) return;
  const told = entry.untold;
  entry.untold = 0;
  CommandBridge("terminal_taken", { id: entry.id, count: told }).catch(() => undefined);
}

export function disposeTerminal(id: string): void {
  const entry = entries.get(id);
  if (!entry) return;
  entries.delete(id);
  entry.closed = true;
  for (const cleanup of entry.cleanups.splice(0)) {
    try {
      cleanup();
    } catch {
      // The rest still runs.
    }
  }
  entry.term.dispose();
  if (entry.started) void CommandBridge("terminal_close", { id }).catch(() => undefined);
}

/** The entry of `id` in `container`: made there on first use, else moved there when it sits elsewhere. */
export function attachTerminal(id: string, container: HTMLElement, store: AppStoreApi): TerminalEntry {
  const existing = entries.get(id);
  if (!existing) return createEntry(id, container, store);
  const element = existing.term.element;
  if (element && element.parentElement !== container) {
    container.appendChild(element);
    existing.moved = true;
  }
  return existing;
}

/** The view is unmounted: the element leaves the page, the entry and its shell stay. */
export function detachTerminal(entry: TerminalEntry): void {
  if (entry.closed) return;
  entry.viewportTop = entry.term.buffer.active.viewportY;
  entry.term.element?.remove();
}

/** The container's size changed. */
export function containerResized(entry: TerminalEntry, width: number): void {
  if (entry.closed || width <= 0) return;
  const { term, id } = entry;
  entry.fit.fit();
  if (entry.moved) {
    entry.moved = false;
    term.scrollToTop();
    term.scrollToLine(entry.viewportTop);
    term.focus();
  }
  if (entry.started) {
    CommandBridge("terminal_resize", { id, cols: term.cols, rows: term.rows }).catch(() => undefined);
  }
}

/** For tests: disposes every entry, and with it its subscription. */
export function resetRegistry(): void {
  for (const id of [...entries.keys()]) disposeTerminal(id);
}
