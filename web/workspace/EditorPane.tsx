// The editor column: a tab per open file, the active path with its Save
// button, and the code editor, which loads in its own chunk as soon as the
// page does.

import { Globe, Save, X } from "lucide-react";
import { Suspense } from "react";
import { shortcutLabel } from "../core/platform";
import { isCloudWorkspace } from "../core/state";
import { preloaded } from "../kit/preloaded";
import { useApp, useAppPick, useAppStore } from "../kit/useApp";
import { baseName, editedDirty, languageFor } from "./editing";

const codeEditor = preloaded(() => import("./CodeEditor"));
export const loadEditor = codeEditor.load;
const CodeEditor = codeEditor.Component;

function hasUnsaved(dirty: Readonly<Record<string, string>>, path: string): boolean {
  return Object.prototype.hasOwnProperty.call(dirty, path);
}

function EmptyEditor({ cloud }: { cloud: boolean }) {
  return (
    <div className="editor-empty">
      <h2>Your files, front and center.</h2>
      <p>Open a file from the explorer.</p>
      <p>Every change is yours to review.</p>
      <dl className="empty-shortcuts">
        <div>
          <dt>Open project</dt>
          <dd>
            <kbd>{shortcutLabel("O")}</kbd>
          </dd>
        </div>
        <div>
          <dt>Find anything</dt>
          <dd>
            <kbd>{shortcutLabel("K")}</kbd>
          </dd>
        </div>
        {cloud ? null : (
          <div>
            <dt>Toggle terminal</dt>
            <dd>
              <kbd>{shortcutLabel("`")}</kbd>
            </dd>
          </div>
        )}
      </dl>
    </div>
  );
}

export interface EditorPaneProps {
  onSave(): void;
  onClose(path: string): void;
  onPreview(): void;
}

export function EditorPane({ onSave, onClose, onPreview }: EditorPaneProps) {
  const store = useAppStore();
  const { files, activeFile, dirty, resolvedTheme, workspace } = useAppPick(
    "files",
    "activeFile",
    "dirty",
    "resolvedTheme",
    "workspace",
  );
  const fontSize = useApp((state) => state.settings.editorFontSize);
  const wordWrap = useApp((state) => state.settings.wordWrap);
  const cloud = isCloudWorkspace(workspace);
  const active = files.find((file) => file.path === activeFile);

  const change = (path: string, text: string) => {
    const state = store.getState();
    const file = state.files.find((entry) => entry.path === path);
    if (!file) return;
    const next = editedDirty(state.dirty, file, text);
    if (next) state.set({ dirty: next });
  };

  return (
    <section className="editor-panel">
      <div className="editor-tabs" role="tablist">
        {files.map((file) => {
          const unsaved = hasUnsaved(dirty, file.path);
          return (
            <div key={file.path} className={file.path === activeFile ? "editor-tab active" : "editor-tab"} title={file.path}>
              <button
                type="button"
                role="tab"
                aria-selected={file.path === activeFile}
                className="editor-tab-name"
                onClick={() => store.getState().set({ activeFile: file.path })}
              >
                <span className="editor-tab-label">{baseName(file.path)}</span>
                {unsaved ? <span className="dirty-dot" aria-label="Unsaved changes" /> : null}
              </button>
              <button
                type="button"
                className="icon-button editor-tab-close"
                aria-label={`Close ${file.path}`}
                onClick={() => onClose(file.path)}
              >
                <X size={12} />
              </button>
            </div>
          );
        })}
        <span className="editor-tabs-fill" />
        {cloud ? null : (
          <button
            type="button"
            className="icon-button preview-action"
            title="Open browser preview"
            aria-label="Open browser preview"
            onClick={onPreview}
          >
            <Globe size={15} />
          </button>
        )}
      </div>
      {active ? (
        <div className="editor-breadcrumb">
          <span className="editor-path" title={active.path}>
            {active.path}
          </span>
          <button
            type="button"
            className="secondary-button small-button"
            disabled={!hasUnsaved(dirty, active.path)}
            onClick={onSave}
          >
            <Save size={12} />
            Save
            <kbd>{shortcutLabel("S")}</kbd>
          </button>
        </div>
      ) : null}
      <div className="editor-body">
        <Suspense fallback={active ? <div className="editor-loading">Loading the editor…</div> : null}>
          <CodeEditor
            path={active?.path}
            value={active ? (hasUnsaved(dirty, active.path) ? (dirty[active.path] as string) : active.content) : ""}
            language={active ? languageFor(active.path) : "plaintext"}
            theme={resolvedTheme}
            fontSize={fontSize}
            wordWrap={wordWrap}
            openPaths={files.map((file) => file.path)}
            onChange={change}
          />
        </Suspense>
        {active ? null : <EmptyEditor cloud={cloud} />}
      </div>
    </section>
  );
}
