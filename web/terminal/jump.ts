// Jump scrolling: under a flood, most lines scroll past the emulator's
// scrollback before any frame shows them, yet parsing each one is the
// emulator's costliest work. Output that waited while the emulator was busy
// arrives here as one text; a stretch of it that only prints and moves to
// new lines (plain characters and colour changes) and that at least
// `keepLines` line feeds follow cannot leave a trace in the buffer except
// its colour: it is cut out, its colour changes kept. The emulator's parser
// state is followed across texts, so a stretch is only cut where the parser
// is sure to be between sequences.

const enum Parse {
  Ground,
  Escape,
  EscapeIntermediate,
  Csi,
  Osc,
  /** A device control string, or a privacy message, application command or start-of-string. */
  ControlString,
}

export interface JumpScan {
  state: Parse;
  /** A scroll region has been set and not reset: lines leave it without going to the scrollback. */
  region: boolean;
  /** The text so far ends with a carriage return and line feed (or nothing came yet): the cursor is in the first column. */
  lineStart: boolean;
}

export function newJumpScan(): JumpScan {
  return { state: Parse.Ground, region: false, lineStart: true };
}

// What is not plain: the C0 controls but BS, HT, LF, VT, FF and CR (which
// only move the cursor along or down), and the C1 controls. Everything else
// only prints, in the ground state.
const SPECIAL = /[\x00-\x07\x0e-\x1f\x80-\x9f]/g;

// SGR 0 (or an empty first parameter) sets every attribute back first.
function resetsAll(params: string): boolean {
  return /^0*(?:[;:]|$)/.test(params);
}

function nextSpecial(text: string, from: number): number {
  SPECIAL.lastIndex = from;
  const found = SPECIAL.exec(text);
  return found ? found.index : text.length;
}

/**
 * The text to hand the emulator for `text`, which follows what `scan` has
 * seen; advances `scan` to the end of `text`. `keepLines` is the number of
 * line feeds after which nothing before them remains in the buffer (its
 * scrollback and twice its rows, and one), or undefined where nothing may
 * be cut (the alternate screen).
 */
export function jumpScroll(text: string, scan: JumpScan, keepLines: number | undefined): string {
  const n = text.length;
  const lineStart = scan.lineStart;
  if (n > 0) scan.lineStart = text.endsWith("\r\n");
  // A cut must end at or before `limit`: `keepLines` line feeds follow it.
  let limit = -1;
  if (keepLines !== undefined && keepLines > 0) {
    let at = n;
    for (let feeds = 0; feeds < keepLines && at > 0; feeds++) at = text.lastIndexOf("\n", at - 1);
    limit = at;
  }
  if (limit <= 0) {
    follow(text, 0, scan);
    return text;
  }

  // The longest cut so far, and the stretch being read (from -1: none): it
  // holds only plain characters and colour changes, kept as [start, end).
  let cutFrom = 0;
  let cutTo = 0;
  let carry = "";
  let from = -1;
  let colours: number[] = [];
  // Where the first line at or after `at` begins with the cursor in the
  // first column (right after a carriage return and line feed); -1: none.
  const lineAfter = (at: number) => {
    if (at === 0 && lineStart) return 0;
    const found = text.indexOf("\r\n", Math.max(at - 2, 0));
    return found < 0 ? -1 : found + 2;
  };
  const end = (barrier: number) => {
    if (from >= 0 && from < limit) {
      // A cut runs from the start of a line to the start of another, each
      // right after a carriage return and line feed: the cursor then stands
      // in the first column on both sides of it. After a bare line feed it
      // keeps its column, which the cut lines would have moved.
      const start = lineAfter(from);
      const last = text.lastIndexOf("\r\n", Math.min(barrier, limit) - 2);
      const to = last < 0 ? -1 : last + 2;
      if (start >= 0 && to > start && to - start > cutTo - cutFrom) {
        let first = -1;
        let past = -1;
        for (let k = 0; k < colours.length && colours[k + 1]! <= to; k += 2) {
          if (colours[k]! < start) continue;
          if (first < 0 || resetsAll(text.slice(colours[k]! + 2, colours[k + 1]! - 1))) first = k;
          past = k + 2;
        }
        const parts: string[] = [];
        for (let k = first; k >= 0 && k < past; k += 2) parts.push(text.slice(colours[k], colours[k + 1]));
        cutFrom = start;
        cutTo = to;
        carry = parts.join("");
      }
    }
    from = -1;
    colours = [];
  };

  let i = 0;
  while (i < n) {
    if (scan.state !== Parse.Ground) {
      // A sequence begun earlier: where it ends, the stretch may begin.
      i = follow(text, i, scan, 1);
      continue;
    }
    if (from < 0 && !scan.region && i < limit) from = i;
    const j = nextSpecial(text, i);
    if (j >= n) break;
    if (text.charCodeAt(j) === 0x1b && text.charCodeAt(j + 1) === 0x5b) {
      // Perhaps a colour change: parameters, then "m".
      let k = j + 2;
      while (k < n) {
        const c = text.charCodeAt(k);
        if (c < 0x30 || c > 0x3b) break;
        k++;
      }
      if (k < n && text.charCodeAt(k) === 0x6d) {
        if (from >= 0) colours.push(j, k + 1);
        i = k + 1;
        continue;
      }
    }
    end(j);
    i = follow(text, j, scan, 1);
  }
  end(n);
  if (cutTo <= cutFrom) return text;
  return text.slice(0, cutFrom) + carry + text.slice(cutTo);
}

/** The length from which a text of whole lines counts as a flood. */
export const FLOOD_TEXT = 32 * 1024;

/**
 * A flood that cuts can shorten, once `text` (which `scan` has followed) is
 * parsed: at least `FLOOD_TEXT` characters on the normal screen, outside a
 * scroll region, ending in whole lines (a line break in its last 1 Ki
 * characters). A long line or a full-screen program's output is not one.
 */
export function floodOfLines(text: string, scan: JumpScan, alternate: boolean): boolean {
  return text.length >= FLOOD_TEXT && !alternate && !scan.region && text.indexOf("\r\n", text.length - 1024) >= 0;
}

/**
 * Follows the parser from `at` (where `scan` says it is) to the end of
 * `text`, or, with `sequences`, until it is back in the ground state after
 * that many sequences or controls; returns where it stopped.
 */
function follow(text: string, at: number, scan: JumpScan, sequences = Infinity): number {
  const n = text.length;
  let i = at;
  let sequence = -1; // where the sequence being read began in this text
  while (i < n) {
    if (scan.state === Parse.Ground) {
      if (sequences <= 0) return i;
      i = nextSpecial(text, i);
      if (i >= n) return n;
    }
    const code = text.charCodeAt(i);
    // What every state does with these.
    if (code === 0x1b) {
      scan.state = Parse.Escape;
      sequence = i++;
      continue;
    }
    if (code === 0x18 || code === 0x1a || (code >= 0x80 && code < 0xa0)) {
      sequence = -1;
      if (code === 0x9b) scan.state = Parse.Csi;
      else if (code === 0x9d) scan.state = Parse.Osc;
      else if (code === 0x90 || code === 0x98 || code === 0x9e || code === 0x9f) scan.state = Parse.ControlString;
      else {
        scan.state = Parse.Ground;
        sequences--;
      }
      i++;
      continue;
    }
    switch (scan.state) {
      case Parse.Ground:
        // A C0 control, executed.
        sequences--;
        break;
      case Parse.Escape:
        if (code === 0x5b) scan.state = Parse.Csi;
        else if (code < 0x20 || code === 0x7f) {
          // executed or ignored inside the escape
        } else if (code <= 0x2f) scan.state = Parse.EscapeIntermediate;
        else if (code === 0x5d) scan.state = Parse.Osc;
        else if (code === 0x50 || code === 0x58 || code === 0x5e || code === 0x5f) scan.state = Parse.ControlString;
        else {
          // RIS ("ESC c") also resets the scroll region.
          if (code === 0x63) scan.region = false;
          scan.state = Parse.Ground;
          sequences--;
        }
        break;
      case Parse.EscapeIntermediate:
        if (code >= 0x30) {
          scan.state = Parse.Ground;
          sequences--;
        }
        break;
      case Parse.Csi:
        if (code >= 0x40 && code <= 0x7e) {
          scan.state = Parse.Ground;
          sequences--;
          if (code === 0x72) {
            // DECSTBM sets or resets the scroll region; with "?" it restores
            // private modes instead. One begun in an earlier text counts as set.
            const params = sequence >= 0 ? text.slice(sequence + 2, i) : undefined;
            if (params === undefined) scan.region = true;
            else if (!params.startsWith("?")) scan.region = !/^;?$/.test(params);
          }
        }
        break;
      case Parse.Osc:
      case Parse.ControlString: {
        // Only the controls above end them, and BEL ends an OSC.
        if (code === 0x07 && scan.state === Parse.Osc) {
          scan.state = Parse.Ground;
          sequences--;
          break;
        }
        i = nextSpecial(text, i + 1);
        continue;
      }
    }
    i++;
  }
  return i;
}
