// The code editor's engine, set up once: its workers come from our own
// files (never the network), only the JSON and TypeScript language services
// are included (every other language is coloured by its grammar alone, so
// the general worker serves it), and the two themes of the page.

import "monaco-editor/esm/vs/editor/edcore.main";
import "monaco-editor/esm/vs/basic-languages/monaco.contribution";
import "monaco-editor/esm/vs/language/json/monaco.contribution";
import "monaco-editor/esm/vs/language/typescript/monaco.contribution";
import * as monaco from "monaco-editor/esm/vs/editor/editor.api";
import EditorWorker from "monaco-editor/esm/vs/editor/editor.worker?worker";
import JsonWorker from "monaco-editor/esm/vs/language/json/json.worker?worker";
import TsWorker from "monaco-editor/esm/vs/language/typescript/ts.worker?worker";

export { monaco };

export function workerFor(label: string): Worker {
  if (label === "json") return new JsonWorker();
  if (label === "typescript" || label === "javascript") return new TsWorker();
  return new EditorWorker();
}

(self as unknown as { MonacoEnvironment: monaco.Environment }).MonacoEnvironment = {
  getWorker: (_workerId: string, label: string) => workerFor(label),
};

/** The editor's own cancellation error: name and message both "Canceled". */
function isEditorCancellation(reason: unknown): boolean {
  return reason instanceof Error && reason.name === "Canceled" && reason.message === "Canceled";
}

// The editor drops work it had set going (a word highlight after the cursor
// moved, when the file changes) by rejecting it with its cancellation error,
// and some of those promises have no handler. A cancellation is no failure,
// so it is taken here; any other rejection stays unhandled and shows.
window.addEventListener("unhandledrejection", (event) => {
  if (isEditorCancellation(event.reason)) event.preventDefault();
});

// A file is shown without its project's modules and types, so the language
// service would flag every import as missing: only syntax errors are shown.
// Files ending in .tsx and .jsx hold JSX.
for (const defaults of [monaco.languages.typescript.typescriptDefaults, monaco.languages.typescript.javascriptDefaults]) {
  defaults.setDiagnosticsOptions({ noSemanticValidation: true, noSyntaxValidation: false });
  defaults.setCompilerOptions({
    ...defaults.getCompilerOptions(),
    jsx: monaco.languages.typescript.JsxEmit.Preserve,
    allowJs: true,
    allowNonTsExtensions: true,
    target: monaco.languages.typescript.ScriptTarget.ESNext,
  });
}

monaco.editor.defineTheme("quorvane-light", {
  base: "vs",
  inherit: true,
  rules: [
    { token: "comment", foreground: "888888" },
    { token: "keyword", foreground: "111111", fontStyle: "bold" },
    { token: "string", foreground: "555555" },
    { token: "number", foreground: "444444" },
  ],
  colors: {
    "editor.background": "#ffffff",
    "editor.foreground": "#242424",
    "editorLineNumber.foreground": "#b4b4b4",
    "editor.lineHighlightBackground": "#f7f7f7",
    "editor.selectionBackground": "#dedede",
  },
});

monaco.editor.defineTheme("quorvane-dark", {
  base: "vs-dark",
  inherit: true,
  rules: [
    { token: "comment", foreground: "777777" },
    { token: "keyword", foreground: "eeeeee", fontStyle: "bold" },
    { token: "string", foreground: "b0b0b0" },
    { token: "number", foreground: "cccccc" },
  ],
  colors: {
    "editor.background": "#0e0e0e",
    "editor.foreground": "#dddddd",
    "editorLineNumber.foreground": "#555555",
    "editor.lineHighlightBackground": "#171717",
    "editor.selectionBackground": "#444444",
  },
});
