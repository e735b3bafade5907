import vectors from "../../tests/redaction-vectors.json";
import { redactSecrets, STREAM_TAIL_LIMIT, StreamRedactor } from "./redact";

interface Vector {
  name: string;
  input: string;
  expected?: string;
  web?: string;
  native?: string;
}

const cases = (vectors.cases as Vector[]).map((vector) => [vector.name, vector.input, vector.web ?? vector.expected] as const);

test.each(cases)("%s", (_name, input, expected) => {
  expect(expected).toBeDefined();
  expect(redactSecrets(input)).toBe(expected);
});

/** The text a stream shows after each piece, and at its end. */
function streamed(pieces: readonly string[]): { shown: string[]; whole: string } {
  const redactor = new StreamRedactor();
  const shown: string[] = [];
  let whole = "";
  for (const piece of pieces) {
    whole += redactor.push(piece);
    shown.push(whole);
  }
  return { shown, whole: whole + redactor.finish() };
}

describe("a text redacted as it streams", () => {
  // Every way of cutting a vector in two, and one character at a time: what
  // is shown is always the start of the redacted whole, so no part of a
  // secret is ever on screen, and the end is the whole redacted at once.
  test.each(cases)("%s", (_name, input) => {
    const expected = redactSecrets(input);
    const splits = [...Array(input.length + 1).keys()].map((at) => [input.slice(0, at), input.slice(at)]);
    for (const pieces of [...splits, Array.from(input)]) {
      const { shown, whole } = streamed(pieces);
      for (const text of shown) expect(expected.startsWith(text), JSON.stringify(pieces)).toBe(true);
      expect(whole).toBe(expected);
    }
  });

  test.each([
    ["a word that cannot start a token", ["Hello wor", "ld"], ["Hello wor", "Hello world"]],
    ["the start of a key after a hyphen", ["see-gh", "p_ABCDEFGHIJKLMNOP1234 ok"], ["see-", "see-[REDACTED] ok"]],
    ["a colour escape before a key", ["\x1b[31m", "ghp_ABCDEFGHIJKLMNOP1234\x1b[0m"], ["", "\x1b[31m[REDACTED]"]],
    ["an escape still being written", ["red \x1b[3", "1mx"], ["red ", "red \x1b[31mx"]],
  ])("%s is held only while it could still become a secret", (_name, pieces, shown) => {
    expect(streamed(pieces).shown).toEqual(shown);
  });

  test("a run too long to be a key's start is let go whole", () => {
    const run = "sk-" + "a".repeat(STREAM_TAIL_LIMIT);
    const redactor = new StreamRedactor();
    expect(redactor.push(run)).toBe(run);
    expect(redactor.finish()).toBe("");
  });
});
