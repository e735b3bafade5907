import { deferred, fakeShell, flush } from "../core/native-fake";
import { act, cleanup, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { workspaceReset } from "../core/state";
import { renderWithStore, testStore } from "../kit/testing";
import TerminalPanel from "./TerminalPanel";
import { closeTab } from "./tabs";
import { FLOOD_TEXT } from "./jump";
import {
  FLOOD_PAUSE_MS,
  resetRegistry,
  TAKEN_STEP,
  terminalEntry,
  terminalIds,
  THEMES,
  WRITE_PIECE,
} from "./registry";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

// The emulator kit stands in as a recorder: what was written, the theme, the
// focus, the disposal.
const made = vi.hoisted(() => [] as FakeTerminalLike[]);
interface FakeTerminalLike {
  options: Record<string, unknown>;
  written: string[];
  disposed: boolean;
  input?: (data: string) => void;
  /** The completion callbacks of writes the emulator has not yet taken. */
  untaken: (() => void)[];
  buffer: { active: { viewportY: number; type: string } };
}

vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    cols = 80;
    rows = 24;
    options: Record<string, unknown>;
    written: string[] = [];
    untaken: (() => void)[] = [];
    disposed = false;
    focused = 0;
    element?: HTMLElement;
    input?: (data: string) => void;
    buffer = { active: { viewportY: 0, type: "normal" } };
    constructor(options: Record<string, unknown>) {
      this.options = { ...options };
      made.push(this);
    }
    loadAddon() {}
    open(container: HTMLElement) {
      this.element = document.createElement("div");
      this.element.className = "xterm";
      container.appendChild(this.element);
    }
    write(data: string, callback?: () => void) {
      this.written.push(data);
      if (callback) this.untaken.push(callback);
    }
    writeln(data: string) {
      this.written.push(`${data}\r\n`);
    }
    onData(handler: (data: string) => void) {
      this.input = handler;
      return { dispose: () => (this.input = undefined) };
    }
    focus() {
      this.focused += 1;
    }
    scrollToTop() {}
    scrollToLine() {}
    dispose() {
      this.disposed = true;
    }
  },
}));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));

function text(index: number): string {
  return made[index]!.written.join("");
}

beforeEach(() => {
  resetRegistry();
  fakeShell.reset();
  made.length = 0;
  store = testStore({ workspace: "/work/project", terminalOpen: true });
  fakeShell.answer("terminal_start", null).answer("terminal_close", null).answer("terminal_write", null);
});

afterEach(() => resetRegistry());

async function startShells(count: number) {
  const ids = Array.from({ length: count }, (_, i) => `id-${i + 1}`);
  act(() => store.getState().set({ terminals: ids, terminalId: ids[0] }));
  renderWithStore(<TerminalPanel />, store);
  await waitFor(() => expect(fakeShell.calls("terminal_start")).toHaveLength(count));
  await flush();
  return ids;
}

test("the permission note shows before a shell exists and beside the shells", async () => {
  const user = userEvent.setup();
  renderWithStore(<TerminalPanel />, store);
  expect(screen.getByText("A terminal, right where you need it.")).toBeInTheDocument();
  expect(screen.getByText("Manual terminal · your normal shell permissions")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Start a shell" }));
  expect(await screen.findByLabelText("Integrated terminal")).toBeInTheDocument();
  expect(screen.getByText("Manual terminal · your normal shell permissions")).toBeInTheDocument();
  await waitFor(() => expect(fakeShell.calls("terminal_start")).toHaveLength(1));
});

test("Start a shell opens Shell 1 at the emulator's size and typing reaches the shell", async () => {
  const user = userEvent.setup();
  renderWithStore(<TerminalPanel />, store);
  await user.click(screen.getByRole("button", { name: "Start a shell" }));
  const [id] = store.getState().terminals;
  expect(store.getState().terminalId).toBe(id);
  expect(screen.getByRole("tab", { name: "Shell 1" })).toBeInTheDocument();
  expect(await screen.findByLabelText("Integrated terminal")).toBeInTheDocument();
  await waitFor(() => expect(fakeShell.calls("terminal_start")).toEqual([{ id, cols: 80, rows: 24 }]));
  await flush();
  made[0]!.input?.("ls\r");
  await waitFor(() => expect(fakeShell.calls("terminal_write")).toEqual([{ id, data: "ls\r" }]));
  expect(made[0]!.options).toMatchObject({
    fontFamily: '"IBM Plex Mono", monospace',
    fontSize: 12,
    cursorBlink: true,
    convertEol: false,
    scrollback: 3000,
    theme: THEMES.light,
  });
});

test("the seventh shell shows the refusal in its own tab and closing it sends no close", async () => {
  const user = userEvent.setup();
  fakeShell.on("terminal_start", (args) => {
    if (args.id === "id-7") throw "Close a terminal before opening another.";
    return null;
  });
  await startShells(7);
  await waitFor(() => expect(text(6)).toBe("\r\nClose a terminal before opening another."));
  expect(text(0)).toBe("");
  await user.click(screen.getByRole("button", { name: "Close shell 7" }));
  await flush();
  expect(terminalEntry("id-7")).toBeUndefined();
  expect(made[6]!.disposed).toBe(true);
  expect(fakeShell.calls("terminal_close")).toEqual([]);
});

test("disposing while the shell starts closes it once, after the start answers", async () => {
  const start = deferred<null>();
  fakeShell.on("terminal_start", () => start.promise);
  act(() => store.getState().set({ terminals: ["slow"], terminalId: "slow" }));
  renderWithStore(<TerminalPanel />, store);
  await waitFor(() => expect(fakeShell.calls("terminal_start")).toHaveLength(1));
  act(() => store.getState().set({ terminals: [], terminalId: undefined }));
  expect(made[0]!.disposed).toBe(true);
  expect(fakeShell.calls("terminal_close")).toEqual([]);
  start.resolve(null);
  await waitFor(() => expect(fakeShell.calls("terminal_close")).toEqual([{ id: "slow" }]));
  await flush(30);
  expect(fakeShell.calls("terminal_close")).toHaveLength(1);
  expect(made[0]!.input).toBeUndefined();
});

test("hidden shells keep receiving their output, each only its own", async () => {
  const ids = await startShells(2);
  expect(screen.getAllByLabelText("Integrated terminal")[1]!.parentElement).not.toBeVisible();
  act(() => {
    fakeShell.emit("terminal-output", { id: ids[1], data: "hidden \u001b[1mbold\u001b[0m" });
    fakeShell.emit("terminal-output", { id: ids[0], data: "shown" });
    fakeShell.emit("terminal-exit", { id: ids[1] });
  });
  // The end waits for the output before it to be parsed.
  expect(text(1)).toBe("hidden \u001b[1mbold\u001b[0m");
  made[1]!.untaken.shift()!();
  expect(text(1)).toBe("hidden \u001b[1mbold\u001b[0m\r\n[Session ended]\r\n");
  expect(text(0)).toBe("shown");
});

test("the shell is told what the emulator has taken, in steps, in the page's characters", async () => {
  fakeShell.answer("terminal_taken", null);
  const [id] = await startShells(1);
  const term = made[0]!;
  // Two fifths of a step each, the last as characters of two units.
  const part = 2 * Math.floor(TAKEN_STEP / 5);
  act(() => {
    fakeShell.emit("terminal-output", { id, data: "y".repeat(part) });
    fakeShell.emit("terminal-output", { id, data: "y".repeat(part) });
    fakeShell.emit("terminal-output", { id, data: "\u{1F600}".repeat(part / 2) });
  });
  await flush();
  // Sent is not taken: nothing is told until the emulator has parsed it.
  // The first output goes to it at once, in pieces; what came while it
  // parses waits and then goes as one.
  expect(term.untaken).toHaveLength(1);
  expect(term.written.every((piece) => piece.length <= WRITE_PIECE)).toBe(true);
  expect(fakeShell.calls("terminal_taken")).toEqual([]);
  term.untaken.shift()!();
  await flush();
  expect(fakeShell.calls("terminal_taken")).toEqual([]);
  expect(term.untaken).toHaveLength(1);
  term.untaken.shift()!();
  await waitFor(() => expect(fakeShell.calls("terminal_taken")).toEqual([{ id, count: 3 * part }]));
  expect(text(0)).toBe("y".repeat(2 * part) + "\u{1F600}".repeat(part / 2));
  // A little more stays untold until a step has gathered.
  act(() => fakeShell.emit("terminal-output", { id, data: "prompt$ " }));
  term.untaken.shift()!();
  await flush();
  expect(fakeShell.calls("terminal_taken")).toHaveLength(1);
});

test("a flood that waited goes to the emulator as its last lines", async () => {
  fakeShell.answer("terminal_taken", null);
  const [id] = await startShells(1);
  const term = made[0]!;
  const line = (i: number) => `line ${i}: ${"x".repeat(20)}\r\n`;
  act(() => {
    fakeShell.emit("terminal-output", { id, data: "$ cat log\r\n" });
    for (let i = 0; i < 20_000; i += 100) {
      fakeShell.emit("terminal-output", { id, data: Array.from({ length: 100 }, (_, k) => line(i + k)).join("") });
    }
  });
  term.untaken.shift()!();
  // Scrollback, two screens and one: the rest could never have stayed in view.
  const keep = 3000 + 2 * 24 + 1;
  const tail = Array.from({ length: keep }, (_, k) => line(20_000 - keep + k)).join("");
  expect(text(0)).toBe("$ cat log\r\n" + tail);
  // What was cut is taken at once, the rest once it is parsed.
  const sent = "$ cat log\r\n".length + Array.from({ length: 20_000 }, (_, i) => line(i).length).reduce((a, b) => a + b);
  await waitFor(() => expect(fakeShell.calls("terminal_taken")).toEqual([{ id, count: sent - tail.length }]));
  term.untaken.shift()!();
  await waitFor(() =>
    expect(fakeShell.calls("terminal_taken")).toEqual([
      { id, count: sent - tail.length },
      { id, count: tail.length },
    ]),
  );
});

test("after a flood of lines what came meanwhile waits a pause, then goes as one; other output at once", async () => {
  const [id] = await startShells(1);
  const term = made[0]!;
  // Fewer lines than the scrollback holds: nothing of them is cut.
  const lines = `${"y".repeat(62)}\r\n`.repeat(FLOOD_TEXT / 64);
  const waited = async (first: string, wait: boolean, alternate = false) => {
    term.buffer.active.type = alternate ? "alternate" : "normal";
    const before = text(0);
    act(() => fakeShell.emit("terminal-output", { id, data: first }));
    act(() => {
      fakeShell.emit("terminal-output", { id, data: "a" });
      fakeShell.emit("terminal-output", { id, data: "b" });
    });
    const parsed = performance.now();
    term.untaken.shift()!();
    await flush();
    if (wait) {
      expect(text(0)).toBe(before + first);
      await waitFor(() => expect(term.untaken).toHaveLength(1));
      expect(performance.now() - parsed).toBeGreaterThanOrEqual(FLOOD_PAUSE_MS - 1);
    }
    expect(text(0)).toBe(before + first + "ab");
    term.untaken.shift()!();
  };
  await waited(lines, true);
  // A long line, a full-screen program's output, a short text: no cut could
  // shorten what comes next, so a pause would only slow it.
  await waited("x".repeat(FLOOD_TEXT), false);
  await waited(lines, false, true);
  await waited("$ ", false);
});

test("a theme change recolours every emulator", async () => {
  await startShells(3);
  act(() => store.getState().set({ resolvedTheme: "dark" }));
  for (const term of made) expect(term.options.theme).toEqual(THEMES.dark);
});

test("a workspace change disposes every emulator and ends every shell", async () => {
  const ids = await startShells(3);
  act(() => store.getState().set(workspaceReset("/work/other")));
  expect(terminalIds()).toEqual([]);
  for (const term of made) expect(term.disposed).toBe(true);
  await waitFor(() => expect(fakeShell.calls("terminal_close")).toEqual(ids.map((id) => ({ id }))));
  act(() => fakeShell.emit("terminal-output", { id: ids[0], data: "late" }));
  expect(text(0)).toBe("");
});

test("a failed write goes to the error report", async () => {
  fakeShell.fail("terminal_write", "Terminal is not accepting input right now.");
  await startShells(1);
  made[0]!.input?.("x");
  await waitFor(() => expect(store.getState().error).toBe("Terminal is not accepting input right now."));
});

test("closing a tab shows the last remaining shell when it was the shown one", () => {
  expect(closeTab(["a", "b", "c"], "b", "b")).toEqual({ terminals: ["a", "c"], terminalId: "c" });
  expect(closeTab(["a", "b", "c"], "a", "c")).toEqual({ terminals: ["a", "b"], terminalId: "a" });
  expect(closeTab(["a"], "a", "a")).toEqual({ terminals: [], terminalId: undefined });
});

test("closing and opening the panel again keeps each shell and its emulator", async () => {
  const ids = await startShells(1);
  const element = terminalEntry(ids[0]!)!.term.element!;
  // The panel's owner unmounts it when the panel closes.
  cleanup();
  expect(element.isConnected).toBe(false);
  expect(terminalIds()).toEqual(ids);
  renderWithStore(<TerminalPanel />, store);
  const container = await screen.findByLabelText("Integrated terminal");
  expect(container).toContainElement(element);
  expect(made).toHaveLength(1);
  expect(fakeShell.calls("terminal_start")).toHaveLength(1);
  expect(fakeShell.calls("terminal_close")).toEqual([]);
});
