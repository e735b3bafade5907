// Code search in a cloud workspace. Nothing is on disk, so every base file
// searched must be fetched from GitHub: staged texts and cached blobs go
// first, then at most 300 blobs, six at a time, and the search stops early
// while GitHub's remaining request count is low.

import type { BlobCache } from "./blob-cache";

export const SEARCH_TOO_SHORT = "Search requires at least two characters.";
export const SEARCH_MAX_HITS = 100;
export const SEARCH_HIT_CHARS = 400;
export const SEARCH_MAX_BYTES = 250_000;
export const SEARCH_PARALLEL = 6;
export const SEARCH_MAX_FETCHED = 300;
export const SEARCH_LOW_REQUESTS = 200;

const NON_TEXT = new Set(
  (
    "png jpg jpeg gif webp avif ico icns bmp tif tiff psd pdf zip gz tgz bz2 xz zst 7z rar tar jar war class exe dll so " +
    "dylib a o obj bin dat wasm pyc woff woff2 ttf otf eot mp3 mp4 m4a mov avi mkv webm wav ogg flac sqlite db"
  ).split(" "),
);

export function hasNonTextExtension(path: string): boolean {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot !== -1 && NON_TEXT.has(name.slice(dot + 1).toLowerCase());
}

const strict = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

/** The bytes as UTF-8 text, a leading byte-order mark kept; undefined when they are not valid UTF-8. */
export function decodeText(bytes: Uint8Array): string | undefined {
  try {
    return strict.decode(bytes);
  } catch {
    return undefined;
  }
}

export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

export interface SearchResult {
  results: SearchHit[];
  scanned: number;
  total: number;
  incomplete: boolean;
}

export interface SearchSources {
  /** Staged texts, in path order. */
  staged: { path: string; content: string }[];
  /** Base files that are not staged. */
  base: { path: string; sha: string; size: number }[];
  cache: BlobCache;
  fetch: (sha: string, signal: AbortSignal) => Promise<Uint8Array>;
  requestsLeft: () => number | undefined;
  signal: AbortSignal;
}

function cut(line: string): string {
  const text = line.endsWith("\r") ? line.slice(0, -1) : line;
  if (text.length <= SEARCH_HIT_CHARS) return text;
  const last = text.charCodeAt(SEARCH_HIT_CHARS - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? SEARCH_HIT_CHARS - 1 : SEARCH_HIT_CHARS);
}

export async function searchFiles(query: string, sources: SearchSources): Promise<SearchResult> {
  if (query.length < 2) throw new Error(SEARCH_TOO_SHORT);
  const results: SearchHit[] = [];
  let scanned = 0;
  const scan = (path: string, text: string | undefined) => {
    scanned++;
    if (text === undefined || !text.includes(query)) return;
    const lines = text.split("\n");
    for (let index = 0; index < lines.length && results.length < SEARCH_MAX_HITS; index++) {
      if (lines[index]!.includes(query)) results.push({ path, line: index + 1, text: cut(lines[index]!) });
    }
  };

  const candidates = sources.base.filter((file) => file.size <= SEARCH_MAX_BYTES && !hasNonTextExtension(file.path));
  for (const file of sources.staged) {
    if (results.length >= SEARCH_MAX_HITS) break;
    scan(file.path, file.content);
  }
  const queued: typeof candidates = [];
  for (const file of candidates) {
    const cached = sources.cache.get(file.sha);
    if (!cached) queued.push(file);
    else if (results.length < SEARCH_MAX_HITS) scan(file.path, decodeText(cached));
  }

  let fetched = 0;
  let next = 0;
  while (results.length < SEARCH_MAX_HITS && next < queued.length) {
    if (sources.signal.aborted || fetched >= SEARCH_MAX_FETCHED) break;
    const left = sources.requestsLeft();
    if (left !== undefined && left < SEARCH_LOW_REQUESTS) break;
    const batch = queued.slice(next, next + Math.min(SEARCH_PARALLEL, SEARCH_MAX_FETCHED - fetched));
    next += batch.length;
    fetched += batch.length;
    let texts: (string | undefined)[];
    try {
      texts = await Promise.all(
        batch.map(async (file) => decodeText(await sources.cache.load(file.sha, () => sources.fetch(file.sha, sources.signal)))),
      );
    } catch (error) {
      if (sources.signal.aborted) break;
      throw error;
    }
    batch.forEach((file, index) => {
      if (results.length < SEARCH_MAX_HITS) scan(file.path, texts[index]);
    });
  }
  const total = sources.staged.length + candidates.length;
  return { results, scanned, total, incomplete: scanned < total };
}
