// The agent team's dialog of the composer: how many subagents the main
// agent may run at once, and the way to the agent team's page.

import { Field, Modal } from "../kit/kit";
import { useAppPick } from "../kit/useApp";

const AGENT_CHOICES = [1, 2, 3, 4, 5, 6];

export function AgentTeamDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const { settings, report, set, saveSettings } = useAppPick("settings", "report", "set", "saveSettings");
  return (
    <Modal
      open={open}
      onClose={onClose}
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
            onClose();
            set({ page: "agents" });
          }}
        >
          View agent team
        </button>
      </div>
    </Modal>
  );
}
