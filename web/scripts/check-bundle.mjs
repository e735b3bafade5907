// Fails the build when the JavaScript the page loads before any lazy page
// (the entry script and what it preloads or imports statically) grows past
// its budget, measured gzip-compressed.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const budget = 300 * 1024;
const out = process.env.QUORVANE_WEB_OUT ?? "dist";
const html = readFileSync(join(out, "index.html"), "utf8");

const initial = new Set();
for (const match of html.matchAll(/<(?:script|link)[^>]+(?:src|href)="\.?\/?([^"]+\.js)"/g)) {
  initial.add(match[1]);
}
// Static imports of the entry chunks load at once too; dynamic import() does not.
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

let total = 0;
for (const file of initial) total += gzipSync(readFileSync(join(out, file))).length;
const kb = (total / 1024).toFixed(1);
if (total > budget) {
  console.error(`initial JavaScript is ${kb} KB gzip, over the ${budget / 1024} KB budget`);
  process.exit(1);
}
console.log(`initial JavaScript: ${kb} KB gzip in ${initial.size} file(s) (budget ${budget / 1024} KB)`);
