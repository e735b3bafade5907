// Everything a model receives from a tool is redacted and fitted to a budget
// of characters, so that one large result cannot push a conversation past the
// model's context. A shortened string says so in place, and the model is told
// to treat it as partial.

import { redactSecrets } from "../core/redact";

export const partialMarker = (count: number) => `…[${count} characters omitted; this output is partial]…`;

// A string is only cut when the cut saves more than the marker costs.
const CUT_SLACK = 64;

function highSurrogate(text: string, index: number): boolean {
  const code = text.charCodeAt(index);
  return code >= 0xd800 && code <= 0xdbff;
}

/** Keeps the first 70 % and the last 30 % of `limit` characters of a long text, never splitting a surrogate pair. */
function cutString(text: string, limit: number): string {
  if (text.length <= limit + CUT_SLACK) return text;
  let head = Math.floor(0.7 * limit);
  let tail = text.length - (limit - head);
  if (head > 0 && highSurrogate(text, head - 1)) head -= 1;
  if (tail > 0 && highSurrogate(text, tail - 1)) tail -= 1;
  return text.slice(0, head) + partialMarker(text.length - limit) + text.slice(tail);
}

/** Cuts a text to its first `max` characters, dropping a high surrogate left alone at the end. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const end = highSurrogate(text, max - 1) ? max - 1 : max;
  return text.slice(0, end);
}

type Redact = (text: string) => string;

function render(value: unknown, limit: number | undefined, redact: Redact): string {
  const replacer = function (this: unknown, _key: string, item: unknown): unknown {
    if (typeof item === "string") {
      const clean = redact(item);
      return limit === undefined ? clean : cutString(clean, limit);
    }
    if (item !== null && typeof item === "object" && !Array.isArray(item)) {
      const copy: Record<string, unknown> = {};
      for (const [key, member] of Object.entries(item)) copy[redact(key)] = member;
      return copy;
    }
    return item;
  };
  try {
    return JSON.stringify(value, replacer) ?? "null";
  } catch {
    // Cycles and big integers have no JSON form.
    return "null";
  }
}

/**
 * The JSON text of a value with every key and every string redacted and, with
 * a limit, every long string cut. Each string is redacted whole before it is
 * cut: a cut first could leave a piece of a token too short to be recognised.
 * A value without a JSON form gives "null".
 */
export function toolJson(value: unknown, limit?: number): string {
  return render(value, limit, redactSecrets);
}

/** The size a text takes inside a request: the length of its JSON string form. */
const sizeOf = (text: string) => JSON.stringify(text).length;

/** `toolJson` with ever shorter strings until the text fits `n` or the per-string limit reaches `floor`. */
function shrink(value: unknown, n: number, floor: number, redact: Redact): string {
  let text = render(value, undefined, redact);
  let limit = n;
  while (sizeOf(text) > n) {
    text = render(value, limit, redact);
    if (limit <= floor) break;
    limit = Math.max(floor, Math.floor(limit * Math.min(0.9, (0.95 * n) / sizeOf(text))));
  }
  return text;
}

/**
 * The text given to a model for a tool result, at most `n` characters once it
 * stands as a string inside the request: long strings are cut first, then a
 * long list keeps its first entries and counts the rest as {omitted}, and as
 * a last resort the whole text is cut as one string.
 */
export function fitResult(value: unknown, n: number): string {
  // Every pass renders the same strings again; each long one is redacted once.
  const redacted = new Map<string, string>();
  const redact: Redact = (text) => {
    if (text.length < 256) return redactSecrets(text);
    let clean = redacted.get(text);
    if (clean === undefined) redacted.set(text, (clean = redactSecrets(text)));
    return clean;
  };
  let text = shrink(value, n, 400, redact);
  if (Array.isArray(value)) {
    let keep = value.length;
    while (sizeOf(text) > n && keep > 0) {
      keep = Math.floor((keep * n) / sizeOf(text));
      text = shrink([...value.slice(0, keep), { omitted: value.length - keep }], n, 400, redact);
    }
  }
  if (sizeOf(text) > n) return shrink(text, n, 16, redact);
  return text;
}
