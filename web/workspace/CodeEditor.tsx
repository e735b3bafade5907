// The Monaco editor of the workspace page: one editor whose model follows
// the active file. Each open file keeps its own model (its undo history and
// cursor) until its tab closes; the page stays the owner of the text.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { monaco } from "./monaco";

export interface CodeEditorProps {
  /** The active file, or none (the editor then holds no model). */
  path: string | undefined;
  /** What the editor shows: the unsaved text, else the file's content. */
  value: string;
  language: string;
  theme: "light" | "dark";
  fontSize: number;
  wordWrap: boolean;
  /** The open files; every other file model is disposed. */
  openPaths: readonly string[];
  /** Typing in the file at `path`. */
  onChange(path: string, text: string): void;
}

function modelUri(path: string): monaco.Uri {
  return monaco.Uri.from({ scheme: "file", path: "/" + path.replace(/^\/+/, "") });
}

export default function CodeEditor({ path, value, language, theme, fontSize, wordWrap, openPaths, onChange }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<monaco.editor.IStandaloneCodeEditor | undefined>(undefined);
  const changed = useRef(onChange);
  const applying = useRef(false);
  // The file whose model the editor holds, so that typing is credited to it
  // even while the page has already moved on to another file.
  const shown = useRef<string | undefined>(undefined);
  useLayoutEffect(() => {
    changed.current = onChange;
  }, [onChange]);
  // The editor is made when it first has a file to show: until then the
  // empty page covers it, and making it would hold back the page's first
  // frame by tens of milliseconds.
  const [wanted, setWanted] = useState(path !== undefined);
  if (!wanted && path !== undefined) setWanted(true);

  useEffect(() => {
    if (!wanted || !host.current) return;
    const instance = monaco.editor.create(host.current, {
      model: null,
      fontFamily: "IBM Plex Mono",
      minimap: { enabled: false },
      padding: { top: 16 },
      scrollBeyondLastLine: false,
      automaticLayout: true,
      tabSize: 2,
      renderLineHighlight: "line",
      smoothScrolling: false,
    });
    const listener = instance.onDidChangeModelContent(() => {
      if (applying.current) return;
      const model = instance.getModel();
      if (model && shown.current !== undefined) changed.current(shown.current, model.getValue());
    });
    editor.current = instance;
    return () => {
      listener.dispose();
      instance.dispose();
      editor.current = undefined;
    };
    // Created once; the effects below, run right after this one, give it the
    // file, the theme and the settings.
  }, [wanted]);

  useEffect(() => {
    const instance = editor.current;
    if (!instance) return;
    if (path === undefined) {
      shown.current = undefined;
      instance.setModel(null);
      return;
    }
    const uri = modelUri(path);
    let model = monaco.editor.getModel(uri);
    if (!model) {
      model = monaco.editor.createModel(value, language, uri);
    } else if (model.getValue() !== value) {
      // The file changed underneath (a tool's write, a restore): take the new
      // text as one undoable edit, without reporting it back as typing.
      applying.current = true;
      try {
        model.pushEditOperations([], [{ range: model.getFullModelRange(), text: value }], () => null);
      } finally {
        applying.current = false;
      }
    }
    shown.current = path;
    if (instance.getModel() !== model) instance.setModel(model);
  }, [wanted, path, value, language]);

  useEffect(() => {
    monaco.editor.setTheme(theme === "dark" ? "quorvane-dark" : "quorvane-light");
  }, [theme]);

  useEffect(() => {
    editor.current?.updateOptions({ fontSize, wordWrap: wordWrap ? "on" : "off" });
  }, [wanted, fontSize, wordWrap]);

  // The joined key stands for the list, so a new array of the same paths changes nothing.
  const openKey = openPaths.join("\n");
  useEffect(() => {
    const paths = openKey === "" ? [] : openKey.split("\n");
    const open = new Set(paths.map((entry) => modelUri(entry).toString()));
    for (const model of monaco.editor.getModels()) {
      if (model.uri.scheme === "file" && !open.has(model.uri.toString())) model.dispose();
    }
  }, [openKey]);

  return <div className="code-editor" ref={host} data-testid="code-editor" />;
}
