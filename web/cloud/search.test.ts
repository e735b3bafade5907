import { describe, expect, it } from "vitest";
import { BlobCache } from "./blob-cache";
import { FakeGitHub } from "./fake-github";
import { hasNonTextExtension, searchFiles, type SearchSources } from "./search";

async function repository(files: Record<string, string>) {
  const github = new FakeGitHub();
  const commit = await github.commitFiles("main", files);
  const base = github.trees
    .get(commit)!
    .entries.filter((entry) => entry.type === "blob")
    .map((entry) => ({ path: entry.path, sha: entry.sha, size: entry.size! }));
  return { github, base };
}

function sources(github: FakeGitHub, base: SearchSources["base"], extra: Partial<SearchSources> = {}): SearchSources {
  return {
    staged: [],
    base,
    cache: new BlobCache(),
    fetch: (sha, signal) => github.blob("owner/name", sha, signal),
    requestsLeft: () => github.remaining(),
    signal: new AbortController().signal,
    ...extra,
  };
}

describe("searchFiles", () => {
  it("refuses a query shorter than two characters", async () => {
    const { github, base } = await repository({ "a.txt": "x" });
    await expect(searchFiles("x", sources(github, base))).rejects.toThrow("Search requires at least two characters.");
  });

  it("fetches at most 300 of 400 unfetched files, six at a time, and says it is incomplete", async () => {
    const files = Object.fromEntries(Array.from({ length: 400 }, (_, i) => [`src/f${String(i).padStart(3, "0")}.ts`, `const v${i} = ${i};\n`]));
    const { github, base } = await repository(files);
    let running = 0;
    let most = 0;
    const result = await searchFiles("needle", {
      ...sources(github, base),
      fetch: async (sha, signal) => {
        running++;
        most = Math.max(most, running);
        await Promise.resolve();
        const bytes = await github.blob("owner/name", sha, signal);
        running--;
        return bytes;
      },
    });
    expect(github.blobReads).toBe(300);
    expect(most).toBe(6);
    expect(result).toEqual({ results: [], scanned: 300, total: 400, incomplete: true });
  });

  it("reports hits line by line from staged texts first, then the base", async () => {
    const long = "needle " + "x".repeat(392) + "😀tail";
    const { github, base } = await repository({
      "a.txt": "one needle\r\ntwo\nthree needle\n",
      "b.txt": long,
      "img.PNG": "needle",
      "big.txt": "needle".repeat(50_000),
      "c.txt": "nothing here",
    });
    const result = await searchFiles("needle", {
      ...sources(github, base),
      staged: [{ path: "new.md", content: "a needle in a staged file" }],
    });
    expect(result.results).toEqual([
      { path: "new.md", line: 1, text: "a needle in a staged file" },
      { path: "a.txt", line: 1, text: "one needle" },
      { path: "a.txt", line: 3, text: "three needle" },
      { path: "b.txt", line: 1, text: long.slice(0, 399) },
    ]);
    // The picture and the file over 250,000 bytes are not candidates.
    expect(result).toMatchObject({ scanned: 4, total: 4, incomplete: false });
    expect(hasNonTextExtension("lib/x.Tar")).toBe(true);
    expect(hasNonTextExtension("Makefile")).toBe(false);
  });

  it("stops at 100 hits", async () => {
    const { github, base } = await repository({ "a.txt": "needle\n".repeat(150) });
    const result = await searchFiles("needle", sources(github, base));
    expect(result.results).toHaveLength(100);
    expect(result.results[99]).toEqual({ path: "a.txt", line: 100, text: "needle" });
  });

  it("uses cached bytes without fetching and counts bytes that are not UTF-8 as scanned", async () => {
    const { github, base } = await repository({ "a.txt": "needle", "b.bin2": "x" });
    const cache = new BlobCache();
    cache.put(base[0]!.sha, new TextEncoder().encode("cached needle"));
    cache.put(base[1]!.sha, Uint8Array.from([0xff, 0xfe, 0x6e]));
    const result = await searchFiles("needle", sources(github, base, { cache }));
    expect(github.blobReads).toBe(0);
    expect(result).toEqual({ results: [{ path: "a.txt", line: 1, text: "cached needle" }], scanned: 2, total: 2, incomplete: false });
  });

  it("fetches nothing while GitHub's remaining count is below 200", async () => {
    const { github, base } = await repository({ "a.txt": "needle" });
    github.rateLimit = 199;
    const result = await searchFiles("needle", sources(github, base));
    expect(github.blobReads).toBe(0);
    expect(result).toMatchObject({ scanned: 0, total: 1, incomplete: true });
  });

  it("stops quietly when aborted and fails on any other fetch failure", async () => {
    const files = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`f${i}.txt`, `needle ${i}`]));
    const { github, base } = await repository(files);
    const controller = new AbortController();
    let release!: () => void;
    github.blobGate = new Promise((resolve) => (release = resolve));
    const searching = searchFiles("needle", sources(github, base, { signal: controller.signal }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    controller.abort();
    release();
    expect(await searching).toMatchObject({ results: [], scanned: 0, incomplete: true });
    expect(github.blobReads).toBe(6);

    github.blobGate = undefined;
    github.failure = new Error("GitHub refused to answer (HTTP 403).");
    await expect(searchFiles("needle", sources(github, base))).rejects.toThrow("GitHub refused to answer (HTTP 403).");
  });
});
