// @vitest-environment node
/// <reference types="node" />
// The bundle check run on small made-up builds: what the page loads at
// once, and the pieces that must wait for their page.

import { spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const script = join(__dirname, "check-bundle.mjs");
const editor = 'self.MonacoEnvironment = { getWorker() {} };\nexport default 1;\n';
const library = 'export const title = "Find the right mind for the job.";\n';

let out: string;
beforeEach(() => {
  out = mkdtempSync(join(tmpdir(), "bundle-"));
  mkdirSync(join(out, "assets"));
});
afterEach(() => rmSync(out, { recursive: true, force: true }));

const faces = [
  "ibm-plex-mono-latin-400-normal-f.woff2",
  "ibm-plex-sans-latin-400-normal-f.woff2",
  "ibm-plex-sans-latin-500-normal-f.woff2",
  "ibm-plex-sans-latin-600-normal-f.woff2",
];
const preload = (name: string) => `<link rel="preload" href="./assets/${name}" as="font" type="font/woff2" crossorigin="">`;

function build(files: Record<string, string>, preloads = faces.map(preload)) {
  writeFileSync(
    join(out, "index.html"),
    '<script type="module" crossorigin src="./assets/index-a.js"></script>\n' + preloads.join("\n"),
  );
  for (const name of faces) writeFileSync(join(out, "assets", name), "wOF2");
  // Faces of other scripts and weights load only when a page shows them.
  writeFileSync(join(out, "assets", "ibm-plex-sans-cyrillic-400-normal-f.woff2"), "wOF2");
  for (const [name, text] of Object.entries(files)) writeFileSync(join(out, "assets", name), text);
  const run = spawnSync(process.execPath, [script], { env: { ...process.env, QUORVANE_WEB_OUT: out }, encoding: "utf8" });
  return { status: run.status, output: run.stdout + run.stderr };
}

const lazyEntry = 'const a = () => import("./CodeEditor-b.js");\nconst b = () => import("./ModelsPage-c.js");\n';

test.each([
  [
    "both pieces loaded on demand",
    { "index-a.js": lazyEntry, "CodeEditor-b.js": editor, "ModelsPage-c.js": library, "ts.worker-d.js": "onmessage = null;" },
    0,
    /code editor, loaded with its page: CodeEditor-b\.js [\d.]+ KB, ts\.worker-d\.js [\d.]+ KB[\s\S]*model library page, loaded with its page: ModelsPage-c\.js/,
  ],
  [
    "the model page imported statically by the entry",
    { "index-a.js": 'import { title } from "./ModelsPage-c.js";\nconst a = () => import("./CodeEditor-b.js");\n', "CodeEditor-b.js": editor, "ModelsPage-c.js": library },
    1,
    /the model library page is in the initial JavaScript \(assets\/ModelsPage-c\.js\)/,
  ],
  [
    "the model page imported statically by the front end the entry starts",
    {
      "index-a.js": "requestAnimationFrame(() => import(`./start-s.js`));\n",
      "start-s.js": 'import { title } from "./ModelsPage-c.js";\nconst a = () => import("./CodeEditor-b.js");\n',
      "CodeEditor-b.js": editor,
      "ModelsPage-c.js": library,
    },
    1,
    /the model library page is in the initial JavaScript \(assets\/ModelsPage-c\.js\)/,
  ],
  [
    "the editor bundled into the front end the entry starts",
    { "index-a.js": "requestAnimationFrame(() => import(`./start-s.js`));\n", "start-s.js": editor + lazyEntry, "ModelsPage-c.js": library },
    1,
    /the code editor is in the initial JavaScript \(assets\/start-s\.js\)/,
  ],
  [
    "the editor bundled into the entry",
    { "index-a.js": editor + lazyEntry, "ModelsPage-c.js": library },
    1,
    /the code editor is in the initial JavaScript \(assets\/index-a\.js\)/,
  ],
  [
    "a piece whose marker no script holds",
    { "index-a.js": lazyEntry, "ModelsPage-c.js": library },
    1,
    /no script holds the code editor's marker/,
  ],
])("%s", (_name, files, status, message) => {
  const run = build(files);
  expect(run.output).toMatch(message);
  expect(run.status).toBe(status);
});

test("initial JavaScript over 300 KB gzip fails the build", () => {
  // Random bytes as text hardly compress.
  const bulk = `const bulk = "${randomBytes(330 * 1024).toString("base64")}";\n`;
  const run = build({ "index-a.js": bulk + lazyEntry, "CodeEditor-b.js": editor, "ModelsPage-c.js": library });
  expect(run.output).toMatch(/initial JavaScript is [\d.]+ KB gzip, over the 300 KB budget/);
  expect(run.status).toBe(1);
});

test.each([
  ["every first-screen face preloaded", faces.map(preload), 0, /first-screen typefaces preloaded: 4/],
  [
    "one face asked for only by the style sheet",
    faces.slice(1).map(preload),
    1,
    /typefaces ibm-plex-mono-latin-400-normal-f\.woff2 are not preloaded/,
  ],
  ["a preload of another kind of file only", ['<link rel="modulepreload" href="./assets/index-a.js">'], 1, /are not preloaded/],
])("%s", (_name, preloads, status, message) => {
  const run = build({ "index-a.js": lazyEntry, "CodeEditor-b.js": editor, "ModelsPage-c.js": library }, preloads);
  expect(run.output).toMatch(message);
  expect(run.status).toBe(status);
});
