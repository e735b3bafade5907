// Agents: the permission mode and the limits of a run.

import { ShieldCheck } from "lucide-react";
import { useState } from "react";
import type { Permission } from "../../core/settings";
import { Field } from "../../kit/kit";
import { useApp, useAppStore } from "../../kit/useApp";
import { quietly, useSave } from "./controls";

const AGENT_COUNTS = [1, 2, 3, 4, 5, 6];
const OUTPUT_TOKENS = [1024, 2048, 4096, 8192, 16384, 32768];

export function AgentsPanel() {
  const store = useAppStore();
  const save = useSave();
  const settings = useApp((state) => state.settings);
  const stored = settings.maxIterations;
  const [iterations, setIterations] = useState(String(stored));
  // A new stored value (a save, a reset) replaces what the field shows.
  const [shownStored, setShownStored] = useState(stored);
  if (shownStored !== stored) {
    setShownStored(stored);
    setIterations(String(stored));
  }

  const changeIterations = (text: string) => {
    setIterations(text);
    const value = Number(text);
    // Only the range is the page's to judge; a fraction goes to the save,
    // whose refusal is shown and puts the stored count back in the field.
    if (text.trim() === "" || Number.isNaN(value) || value < 1 || value > 100) return;
    save({ maxIterations: value }).catch(() => setIterations(String(store.getState().settings.maxIterations)));
  };

  return (
    <>
      <h2>A capable team. Clear boundaries.</h2>
      <Field label="Agent permission mode">
        <select
          value={settings.permission}
          onChange={(event) => quietly(save({ permission: event.target.value as Permission }))}
        >
          <option value="ask">Ask · approve changes before execution</option>
          <option value="agent">Agent · allow workspace edits</option>
          <option value="autonomous">Autonomous · allow workspace edits and local commits</option>
        </select>
      </Field>
      <div className="settings-callout">
        <ShieldCheck size={16} />
        <span>
          Commands execute project code with your user permissions. Strong OS sandboxing is not enabled, so command
          execution, deletion, remote writes, and restoration always require approval in every mode. In a cloud
          workspace nothing runs, and every commit to GitHub needs your approval.
        </span>
      </div>
      <Field label="Maximum tool iterations per agent">
        <input
          type="number"
          min={1}
          max={100}
          step={1}
          value={iterations}
          onChange={(event) => changeIterations(event.target.value)}
        />
      </Field>
      <Field label="Maximum concurrent subagents">
        <select value={settings.maxAgents} onChange={(event) => quietly(save({ maxAgents: Number(event.target.value) }))}>
          {AGENT_COUNTS.map((count) => (
            <option key={count} value={count}>
              {count}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Maximum output tokens per request">
        <select
          value={settings.maxOutputTokens}
          onChange={(event) => quietly(save({ maxOutputTokens: Number(event.target.value) }))}
        >
          {OUTPUT_TOKENS.map((count) => (
            <option key={count} value={count}>
              {count}
            </option>
          ))}
        </select>
      </Field>
      <p className="small muted">
        Subagents receive independent contexts and specific write scopes. They cannot launch children or run commands. A
        shared request limit prevents unbounded work.
      </p>
    </>
  );
}
