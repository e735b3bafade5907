// Fails the build when the JavaScript the page loads before any lazy page
// (the entry script and what it preloads or imports statically) grows past
// its budget, measured gzip-compressed, or when a piece that must load only
// with its page (the code editor, the model library) has been pulled into
// it, or when a typeface of the first screen is not asked for from the
// document's head (the first paint would wait for it). Prints the sizes of
// those lazy pieces.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const budget = 300 * 1024;
const out = process.env.QUORVANE_WEB_OUT ?? "dist";
const html = readFileSync(join(out, "index.html"), "utf8");

const initial = new Set();
for (const match of html.matchAll(/<(?:script|link)[^>]+(?:src|href)="\.?\/?([^"]+\.js)"/g)) {
  initial.add(match[1]);
}
// The entry starts the front end (its `start` chunk) with a dynamic import()
// once the first frame is painted: that loads at once too.
for (const file of [...initial]) {
  const code = readFileSync(join(out, file), "utf8");
  for (const match of code.matchAll(/\bimport\(\s*[`"']\.\/(start-[^`"'/]+\.js)[`"']\s*\)/g)) {
    initial.add(join("assets", match[1]));
  }
}
// Static imports of those chunks load at once too; their dynamic import() does not.
const pending = [...initial];
while (pending.length) {
  const file = pending.pop();
  const code = readFileSync(join(out, file), "utf8");
  for (const match of code.matchAll(/(?:^|[;\s}])import\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) {
    const dep = join("assets", match[1]);
    if (!initial.has(dep)) {
      initial.add(dep);
      pending.push(dep);
    }
  }
}

const gzipSize = (file) => gzipSync(readFileSync(join(out, file))).length;
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
let failed = false;

let total = 0;
for (const file of initial) total += gzipSize(file);
if (total > budget) {
  console.error(`initial JavaScript is ${kib(total)} gzip, over the ${budget / 1024} KB budget`);
  failed = true;
} else {
  console.log(`initial JavaScript: ${kib(total)} gzip in ${initial.size} file(s) (budget ${budget / 1024} KB)`);
}

// Each lazy piece is known by a text only its own code holds. A marker found
// nowhere means the piece changed and this table must follow it.
const lazyPieces = [
  { name: "code editor", marker: "MonacoEnvironment", workers: true },
  { name: "model library page", marker: "Find the right mind for the job." },
];
const scripts = readdirSync(join(out, "assets"))
  .filter((name) => name.endsWith(".js"))
  .map((name) => join("assets", name));
for (const piece of lazyPieces) {
  const holders = scripts.filter((file) => readFileSync(join(out, file), "utf8").includes(piece.marker));
  if (holders.length === 0) {
    console.error(`no script holds the ${piece.name}'s marker ${JSON.stringify(piece.marker)}: update scripts/check-bundle.mjs`);
    failed = true;
    continue;
  }
  const eager = holders.filter((file) => initial.has(file));
  if (eager.length > 0) {
    console.error(`the ${piece.name} is in the initial JavaScript (${eager.join(", ")}); it must load with its page`);
    failed = true;
    continue;
  }
  const parts = holders.map((file) => `${file.replace(/^assets\//, "")} ${kib(gzipSize(file))}`);
  if (piece.workers) {
    for (const file of scripts.filter((name) => /\.worker-[^/]*\.js$/.test(name))) {
      parts.push(`${file.replace(/^assets\//, "")} ${kib(gzipSize(file))}`);
    }
  }
  console.log(`${piece.name}, loaded with its page: ${parts.join(", ")} (gzip)`);
}
// The faces the first screen's text is set in: Latin letters of the sans in
// three weights and of the mono in one.
const firstScreenFaces = /^ibm-plex-(sans-latin-(400|500|600)|mono-latin-400)-normal-[^/]*\.woff2$/;
const faces = readdirSync(join(out, "assets")).filter((name) => firstScreenFaces.test(name));
const preloaded = new Set(
  [...html.matchAll(/<link\b[^>]*\brel="preload"[^>]*>/g)]
    .map((tag) => /\bhref="\.?\/?assets\/([^"]+)"/.exec(tag[0])?.[1])
    .filter((name) => name !== undefined),
);
const missing = faces.filter((name) => !preloaded.has(name));
if (faces.length !== 4) {
  console.error(`${faces.length} of the first screen's 4 typefaces are in the build: update scripts/check-bundle.mjs`);
  failed = true;
} else if (missing.length > 0) {
  console.error(`the first screen's typefaces ${missing.join(", ")} are not preloaded by index.html`);
  failed = true;
} else {
  console.log(`first-screen typefaces preloaded: ${faces.length}`);
}
if (failed) process.exit(1);
