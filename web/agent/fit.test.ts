import { fitResult, partialMarker, toolJson } from "./fit";

const TOKEN = "ghp_ABCDEFGHIJKLMNOP1234";
const size = (text: string) => JSON.stringify(text).length;

describe("toolJson", () => {
  test("redacts every key and every string, at any depth", () => {
    const value = { [TOKEN]: [`key ${TOKEN}`, { nested: `sk-abcdefghij123` }], count: 3, ok: true, none: null };
    expect(toolJson(value)).toBe('{"[REDACTED]":["key [REDACTED]",{"nested":"[REDACTED]"}],"count":3,"ok":true,"none":null}');
  });

  test("without a limit nothing is cut; a value without a JSON form is null", () => {
    const long = "x".repeat(100_000);
    expect(toolJson(long)).toBe(JSON.stringify(long));
    expect(toolJson(undefined)).toBe("null");
    expect(toolJson(() => 1)).toBe("null");
    expect(toolJson(10n)).toBe("null");
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(toolJson(cyclic)).toBe("null");
  });

  test("a string longer than limit + 64 keeps 70 % in front and 30 % behind the marker", () => {
    const text = "a".repeat(700) + "b".repeat(500) + "c".repeat(300);
    expect(JSON.parse(toolJson(text, 1000))).toBe("a".repeat(700) + partialMarker(500) + "c".repeat(300));
    expect(JSON.parse(toolJson("a".repeat(1064), 1000))).toBe("a".repeat(1064));
    expect(partialMarker(7)).toBe("…[7 characters omitted; this output is partial]…");
  });

  test("a cut never splits a surrogate pair", () => {
    // Position 699 holds the high half of a pair at the front cut; the pair
    // straddling the back cut is kept whole.
    const face = "\u{1F600}";
    const text = "a".repeat(699) + face + "b".repeat(1000 - 1) + face + "c".repeat(299);
    const cut: string = JSON.parse(toolJson(text, 1000));
    const [head, tail] = cut.split(/…\[\d+ characters omitted; this output is partial\]…/);
    expect(head).toBe("a".repeat(699));
    expect(tail).toBe(face + "c".repeat(299));
  });

  test("a string is redacted whole before it is cut, so no piece of a token survives", () => {
    // The token straddles the front cut at 700 characters.
    const text = "a".repeat(690) + " " + TOKEN + " " + "z".repeat(2000);
    const cut: string = JSON.parse(toolJson(text, 1000));
    expect(cut).not.toContain("ghp_");
    expect(cut.startsWith("a".repeat(690) + " [REDACTED")).toBe(true);
  });
});

describe("fitResult", () => {
  test("a 100,000-character string at a budget of 1,000 carries the marker and fits", () => {
    const text = fitResult("q".repeat(100_000), 1000);
    expect(size(text)).toBeLessThanOrEqual(1000);
    expect(JSON.parse(text)).toMatch(/^q+…\[\d+ characters omitted; this output is partial\]…q+$/);
  });

  test("a small value comes back as its redacted JSON text unchanged", () => {
    expect(fitResult({ path: "a.ts", hash: "h" }, 1000)).toBe('{"path":"a.ts","hash":"h"}');
    expect(fitResult({ error: `Error: bad ${TOKEN}` }, 1000)).toBe('{"error":"Error: bad [REDACTED]"}');
  });

  test("a list of 1,000 entries keeps a prefix and ends with the count of the rest", () => {
    const listing = Array.from({ length: 1000 }, (_, index) => ({ name: `file-${index}.ts`, path: `src/file-${index}.ts`, directory: false }));
    const text = fitResult(listing, 1000);
    expect(size(text)).toBeLessThanOrEqual(1000);
    const kept: Record<string, unknown>[] = JSON.parse(text);
    const last = kept.at(-1) as { omitted: number };
    expect(kept.length).toBeGreaterThan(1);
    expect(kept.slice(0, -1)).toEqual(listing.slice(0, kept.length - 1));
    expect(last).toEqual({ omitted: 1000 - (kept.length - 1) });
  });

  test("an object too large even with short strings is cut as one text", () => {
    const wide = Object.fromEntries(Array.from({ length: 400 }, (_, index) => [`key${index}`, "v".repeat(50)]));
    const text = fitResult(wide, 1000);
    expect(size(text)).toBeLessThanOrEqual(1000);
    const inner: string = JSON.parse(text);
    expect(inner.startsWith('{"key0":"')).toBe(true);
    expect(inner).toContain("characters omitted; this output is partial");
  });

  test("quotes and escapes count towards the budget", () => {
    const text = fitResult('"'.repeat(5000), 1000);
    expect(size(text)).toBeLessThanOrEqual(1000);
  });
});
