// Secret-shaped tokens never reach the screen or a model from the front end.
// This is the twin of the native redaction rule, with one intended
// difference: letters, digits and the word boundary are ASCII here, while the
// native rule counts word characters of every script.

// Lead: a terminal colour escape (kept in the output), or a word boundary.
// Token: OpenAI-style secret keys, NVIDIA API keys, the four GitHub token
// kinds (user-to-server, personal, server-to-server, OAuth) and GitHub's
// fine-grained personal tokens, each followed by at least 12 characters.
const SECRET =
  /(?:(\x1b\[[0-9;]*m)|\b)(sk-[A-Za-z0-9_-]{12,}|nvapi-[A-Za-z0-9_-]{12,}|gh[upso]_[A-Za-z0-9_]{12,}|github_pat_[A-Za-z0-9_]{12,})/g;

export const REDACTED = "[REDACTED]";

export function redactSecrets(text: string): string {
  return text.replace(SECRET, (match: string, escape: string | undefined, token: string) => {
    // A secret-key-shaped word without any digit is ordinary prose
    // ("sk-learn-style-names"), not a key.
    if (token.startsWith("sk-") && !/[0-9]/.test(token)) return match;
    return (escape ?? "") + REDACTED;
  });
}

// What a token starts with, and what may follow it.
const TOKEN_STARTS: readonly (readonly [string, RegExp])[] = [
  ["sk-", /^[A-Za-z0-9_-]*$/],
  ["nvapi-", /^[A-Za-z0-9_-]*$/],
  ...["ghu_", "ghp_", "ghs_", "gho_", "github_pat_"].map((start) => [start, /^[A-Za-z0-9_]*$/] as const),
];
const TOKEN_CHAR = /[A-Za-z0-9_-]/;
const ESCAPE_BEFORE = /^\x1b\[[0-9;]*m$/;
const ESCAPE_UNFINISHED = /\x1b(?:\[[0-9;]*)?$/;
/** A held run this long is let go as it is rather than waited on. */
export const STREAM_TAIL_LIMIT = 512;

/** Whether more text after `text` could make it a token's beginning. */
function couldGrowIntoToken(text: string): boolean {
  return TOKEN_STARTS.some(([start, rest]) => start.startsWith(text) || (text.startsWith(start) && rest.test(text.slice(start.length))));
}

/**
 * Where the text that may still change stops being safe to show: the
 * earliest place at the end where a token could begin (at a word boundary
 * or right after a colour escape, which is held with it), or an escape
 * still being written.
 */
function heldFrom(text: string): number {
  let run = text.length;
  while (run > 0 && TOKEN_CHAR.test(text[run - 1]!)) run -= 1;
  let cut = text.length;
  // A run longer than the limit is let go whole anyway.
  for (let start = Math.max(run, text.length - STREAM_TAIL_LIMIT); start <= text.length; start += 1) {
    const boundary = start === run || text[start - 1] === "-";
    let escape = -1;
    if (text[start - 1] === "m") {
      const opening = text.lastIndexOf("\x1b", start - 1);
      if (opening >= 0 && ESCAPE_BEFORE.test(text.slice(opening, start))) escape = opening;
    }
    if (!boundary && escape < 0) continue;
    if (!couldGrowIntoToken(text.slice(start))) continue;
    cut = escape >= 0 ? escape : start;
    break;
  }
  const unfinished = ESCAPE_UNFINISHED.exec(text.slice(-STREAM_TAIL_LIMIT));
  if (unfinished) cut = Math.min(cut, text.length - Math.min(text.length, STREAM_TAIL_LIMIT) + unfinished.index);
  return cut;
}

/**
 * Redaction of a text that arrives in pieces, as the native side redacts a
 * command's output: what nothing after it can change is released redacted,
 * while an end that could still grow into a token (with a colour escape in
 * front of it) is held until the next piece shows where it ends. A secret
 * split across two pieces is thus never shown, not even its first half.
 */
export class StreamRedactor {
  private held = "";
  /**
   * Stands for the last character let go, which decides whether a word
   * boundary precedes the held text: "a" after a word character, " " after
   * anything else (and at the start). Neither can begin or join a token.
   */
  private before = " ";

  /** The text that can be shown now, redacted; may be empty. */
  push(piece: string): string {
    const text = this.before + this.held + piece;
    let cut = Math.max(1, heldFrom(text));
    if (text.length - cut > STREAM_TAIL_LIMIT) cut = text.length;
    // A high surrogate at the end waits for the other half of its character.
    if (cut === text.length && cut > 1 && /[\uD800-\uDBFF]/.test(text[cut - 1]!)) cut -= 1;
    this.held = text.slice(cut);
    this.before = /\w/.test(text[cut - 1]!) ? "a" : " ";
    return redactSecrets(text.slice(0, cut)).slice(1);
  }

  /** Everything still held, redacted; nothing is held afterwards. */
  finish(): string {
    const rest = redactSecrets(this.before + this.held).slice(1);
    this.held = "";
    return rest;
  }
}
