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
}

export function newJumpScan(): JumpScan {
  return { state: Parse.Ground, region: false };
}

// A character that only prints or moves the cursor along or down: BS, HT,
// LF, VT, FF, CR, the printable ASCII and DEL, and all from U+00A0 on.
function plain(code: number): boolean {
  return code >= 0xa0 || (code >= 0x20 && code <= 0x7f) || (code >= 0x08 && code <= 0x0d);
}

// SGR 0 (or an empty first parameter) sets every attribute back first.
function resetsAll(params: string): boolean {
  return /^0*(?:[;:]|$)/.test(params);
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
  // A cut must end at or before `limit`: `keepLines` line feeds follow it.
  let limit = -1;
  if (keepLines !== undefined && keepLines > 0) {
    let feeds = 0;
    for (let i = n - 1; i >= 0; i--) {
      if (text.charCodeAt(i) === 0x0a && ++feeds === keepLines) {
        limit = i;
        break;
      }
    }
  }

  // The best cut so far, and the stretch being read: where it began, its
  // last line feed, its colour changes as [start, end) pairs, the pair that
  // reset all before it, and both as they stood at the last line feed.
  let cutFrom = 0;
  let cutTo = 0;
  let carry = "";
  let from = -1;
  let lastFeed = -1;
  let colours: number[] = [];
  let resetAt = 0;
  let carryFrom = 0;
  let carryTo = 0;
  let sequence = -1; // where the escape sequence being read began; -1 in an earlier text
  let sequenceInStretch = false;
  const close = () => {
    if (from >= 0 && lastFeed >= from && lastFeed + 1 - from > cutTo - cutFrom) {
      const parts: string[] = [];
      for (let k = carryFrom; k < carryTo; k += 2) parts.push(text.slice(colours[k], colours[k + 1]));
      cutFrom = from;
      cutTo = lastFeed + 1;
      carry = parts.join("");
    }
    from = -1;
    lastFeed = -1;
    colours = [];
    resetAt = 0;
    carryFrom = 0;
    carryTo = 0;
    sequenceInStretch = false;
  };

  for (let i = 0; i < n; i++) {
    const watching = i < limit;
    if (!watching && i === limit) close();
    if (watching && from < 0 && scan.state === Parse.Ground && !scan.region) from = i;
    const code = text.charCodeAt(i);

    // What every state does with these.
    if (code === 0x1b) {
      if (scan.state !== Parse.Ground || from < 0) close();
      scan.state = Parse.Escape;
      sequence = i;
      sequenceInStretch = from >= 0;
      continue;
    }
    if (code === 0x18 || code === 0x1a || (code >= 0x80 && code < 0xa0)) {
      close();
      sequence = -1;
      if (code === 0x9b) scan.state = Parse.Csi;
      else if (code === 0x9d) scan.state = Parse.Osc;
      else if (code === 0x90 || code === 0x98 || code === 0x9e || code === 0x9f) scan.state = Parse.ControlString;
      else scan.state = Parse.Ground;
      continue;
    }

    switch (scan.state) {
      case Parse.Ground:
        if (!plain(code)) {
          close();
        } else if (code === 0x0a && from >= 0 && watching) {
          lastFeed = i;
          carryFrom = resetAt;
          carryTo = colours.length;
        }
        break;
      case Parse.Escape:
        if (code === 0x5b) {
          scan.state = Parse.Csi;
        } else if (code < 0x20 || code === 0x7f) {
          // executed or ignored inside the escape
        } else {
          close();
          if (code <= 0x2f) scan.state = Parse.EscapeIntermediate;
          else if (code === 0x5d) scan.state = Parse.Osc;
          else if (code === 0x50 || code === 0x58 || code === 0x5e || code === 0x5f) scan.state = Parse.ControlString;
          else {
            // RIS ("ESC c") also resets the scroll region.
            if (code === 0x63) scan.region = false;
            scan.state = Parse.Ground;
          }
        }
        break;
      case Parse.EscapeIntermediate:
        if (code >= 0x30) scan.state = Parse.Ground;
        break;
      case Parse.Csi:
        if (code >= 0x40 && code <= 0x7e) {
          scan.state = Parse.Ground;
          const params = sequence >= 0 ? text.slice(sequence + 2, i) : undefined;
          if (code === 0x6d && sequenceInStretch && params !== undefined && /^[0-9;:]*$/.test(params)) {
            // A colour change inside the stretch: what it sets outlasts the cut.
            if (resetsAll(params)) resetAt = colours.length;
            colours.push(sequence, i + 1);
          } else {
            close();
            if (code === 0x72) {
              // DECSTBM; with "?" before it, a restore of private modes instead.
              // One begun in an earlier text counts as a region set.
              if (params === undefined) scan.region = true;
              else if (!params.startsWith("?")) scan.region = !/^;?$/.test(params);
            }
          }
        } else if (code >= 0xa0) {
          close();
        }
        break;
      case Parse.Osc:
        if (code === 0x07) scan.state = Parse.Ground;
        break;
      case Parse.ControlString:
        break;
    }
  }
  close();
  if (cutTo <= cutFrom) return text;
  return text.slice(0, cutFrom) + carry + text.slice(cutTo);
}
