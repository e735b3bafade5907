// The message box of the home page and the conversation view: it sends a
// coding task or a chat message, shows which project and routing mode will
// be used, stops a running task and opens the agent-team dialog.

import "./agent.css";
import { ArrowUp, ChevronDown, Cloud, FolderOpen, Lock, Sparkles, Square, Users } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { isCloudWorkspace } from "../core/state";
import { useAppPick, useAppStore } from "../kit/useApp";
import { AgentTeamDialog } from "./AgentTeamDialog";
import { composing, modelLabel, projectLabel } from "./composer-labels";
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

export function Composer({ kind = "code", initial = "", compact = false }: ComposerProps) {
  const store = useAppStore();
  const { busy, settings, models, workspace, report, set, openWorkspace } = useAppPick(
    "busy",
    "settings",
    "models",
    "workspace",
    "report",
    "set",
    "openWorkspace",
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
  const model = modelLabel(settings, models);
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
            title={model}
            onClick={() => set({ page: "models" })}
          >
            <Sparkles size={13} />
            <span className="picker-label">{model}</span>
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
      <AgentTeamDialog open={teamOpen} onClose={() => setTeamOpen(false)} />
    </div>
  );
}
