// The message box of the home page and the conversation view: it sends a
// coding task or a chat message, shows which project and routing mode will
// be used, stops a running task and opens the agent-team dialog.

import "./agent.css";
import { ArrowUp, ChevronDown, Cloud, FolderOpen, Lock, Sparkles, Square, Users } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { CLOUD_PREFIX, isCloudWorkspace } from "../core/state";
import type { Settings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import { Field, Modal } from "../kit/kit";
import { useAppPick, useAppStore } from "../kit/useApp";
import { modelKey } from "../models/catalog";
import { sendMessage } from "./send";
import { stopAll } from "./stop";

export interface ComposerProps {
  kind?: "code" | "chat";
  initial?: string;
  compact?: boolean;
}

// Shared by every composer: whether the box had the focus when a message
// was sent, so the composer of the page that replaces it takes it back.
let refocus = false;

const AGENT_CHOICES = [1, 2, 3, 4, 5, 6];

/** The model button's label for the routing settings and the loaded models. */
export function modelLabel(settings: Pick<Settings, "routing" | "model">, models: readonly ModelRecord[]): string {
  if (settings.routing === "manual") {
    return models.find((model) => modelKey(model) === settings.model)?.name ?? "Choose model";
  }
  return settings.routing === "nvidia-auto" ? "NVIDIA Auto" : "Free Auto";
}

/** The project button's label and title for a workspace value. */
export function projectLabel(workspace: string | undefined): { label: string; title: string } {
  if (!workspace) return { label: "Choose project", title: "Choose a project" };
  if (workspace.startsWith(CLOUD_PREFIX)) {
    const repo = workspace.slice(CLOUD_PREFIX.length);
    return { label: repo, title: repo };
  }
  const parts = workspace.split(/[/\\]/).filter((part) => part !== "");
  return { label: parts[parts.length - 1] ?? workspace, title: workspace };
}

// An input method's key, by the legacy key code: WebKit can deliver the
// Enter that commits a composition after compositionend, with isComposing
// already false but the key code still 229.
const IME_KEY_CODE = 229;

function composing(event: globalThis.KeyboardEvent): boolean {
  return event.isComposing || event.keyCode === IME_KEY_CODE;
}

export function Composer({ kind = "code", initial = "", compact = false }: ComposerProps) {
  const store = useAppStore();
  const { busy, settings, models, workspace, report, set, openWorkspace, saveSettings } = useAppPick(
    "busy",
    "settings",
    "models",
    "workspace",
    "report",
    "set",
    "openWorkspace",
    "saveSettings",
  );
  const [text, setText] = useState(() => {
    const typed = store.getState().typedAhead;
    return typed !== "" ? typed : initial;
  });
  const [teamOpen, setTeamOpen] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  // The latest text, for the send flow to read what was typed meanwhile.
  const latest = useRef(text);
  useLayoutEffect(() => {
    latest.current = text;
  }, [text]);
  const code = kind === "code";

  useEffect(() => {
    if (store.getState().typedAhead !== "") store.setState({ typedAhead: "" });
    if (refocus && box.current) {
      refocus = false;
      const element = box.current;
      element.focus();
      element.setSelectionRange(element.value.length, element.value.length);
    }
  }, [store]);

  const blank = text.trim() === "";

  const send = async () => {
    const sent = text;
    if (sent.trim() === "" || store.getState().busy) return;
    setText("");
    latest.current = "";
    set({ taskDraft: "" });
    try {
      await sendMessage(store, sent, kind, undefined, () => {
        refocus = document.activeElement === box.current;
        return latest.current;
      });
    } catch (error) {
      // Text typed meanwhile stays; an empty box gets the message back.
      setText((current) => (current === "" ? sent : current));
      report(error);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || composing(event.nativeEvent)) return;
    event.preventDefault();
    void send();
  };

  const project = projectLabel(workspace);
  const lockNote = settings.freeOnly ? "Free models only" : "Paid model catalog unlocked · inference remains free";
  const cloud = isCloudWorkspace(workspace);

  return (
    <div className={compact ? "composer compact" : "composer"}>
      <textarea
        ref={box}
        rows={compact ? 3 : 4}
        aria-label={code ? "Describe your task" : "Message Quorvane"}
        placeholder={code ? "Describe what you want to build or change…" : "Ask a question. Think through an idea."}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="composer-toolbar">
        <div className="composer-options">
          {code ? (
            <button
              type="button"
              className="subtle-button project-picker"
              title={project.title}
              disabled={busy}
              onClick={() => openWorkspace().catch((error: unknown) => report(error))}
            >
              {cloud ? <Cloud size={13} /> : <FolderOpen size={13} />}
              <span className="picker-label">{project.label}</span>
              <ChevronDown size={12} />
            </button>
          ) : null}
          <button
            type="button"
            className="subtle-button model-picker"
            title={modelLabel(settings, models)}
            onClick={() => set({ page: "models" })}
          >
            <Sparkles size={13} />
            <span className="picker-label">{modelLabel(settings, models)}</span>
            <ChevronDown size={12} />
          </button>
          {code ? (
            <button
              type="button"
              className="icon-button team-button"
              aria-label="Agent team settings"
              title="Agent team settings"
              onClick={() => setTeamOpen(true)}
            >
              <Users size={14} />
            </button>
          ) : null}
        </div>
        {busy ? (
          <button
            type="button"
            className="send-button"
            aria-label="Stop generation"
            title="Stop (Shift + Esc)"
            onClick={() => stopAll(store)}
          >
            <Square size={13} />
          </button>
        ) : (
          <button type="button" className="send-button" aria-label="Send task" disabled={blank} onClick={() => void send()}>
            <ArrowUp size={16} />
          </button>
        )}
      </div>
      <div className="composer-footnote">
        <span title={lockNote}>
          <Lock size={9} /> {lockNote}
        </span>
        <span title="Enter to send / Shift + Enter for a new line">
          Enter to send <span className="faint">/</span> Shift + Enter for a new line
        </span>
      </div>
      <Modal
        open={teamOpen}
        onClose={() => setTeamOpen(false)}
        title="Your agent team"
        description="The main agent can delegate independent work to a few extra hands."
      >
        <p className="muted small">
          Children inherit your model restrictions and permissions. Each has a bounded task, a separate context, and
          exclusive write paths. The main agent collects and reviews their results.
        </p>
        <Field label="Maximum concurrent subagents">
          <select
            value={settings.maxAgents}
            onChange={(event) =>
              saveSettings({ maxAgents: Number(event.target.value) }).catch((error: unknown) => report(error))
            }
          >
            {AGENT_CHOICES.map((count) => (
              <option key={count} value={count}>
                {count}
              </option>
            ))}
          </select>
        </Field>
        <div className="button-row">
          <button
            type="button"
            className="secondary-button"
            onClick={() => {
              setTeamOpen(false);
              set({ page: "agents" });
            }}
          >
            View agent team
          </button>
        </div>
      </Modal>
    </div>
  );
}
