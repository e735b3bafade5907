// Privacy: sharing workspace content with providers and where data is kept.

import { SettingToggle } from "../../kit/kit";
import { useAppPick } from "../../kit/useApp";
import { quietly, Row, useSave } from "./controls";

export function PrivacyPanel() {
  const save = useSave();
  const { settings, set } = useAppPick("settings", "set");
  return (
    <>
      <h2>Your work stays yours.</h2>
      <SettingToggle
        checked={settings.shareWorkspace}
        onChange={(value) => quietly(save({ shareWorkspace: value }))}
        label="Allow workspace content to reach AI providers"
        description="The agent retrieves relevant files, instructions, and command output, then sends them to the inference provider you select. Secret paths are excluded. Review proprietary or sensitive code before enabling."
      />
      <Row
        title="Local storage"
        text="Settings, conversations, usage, and text checkpoints are stored in SQLite on your computer. Credentials use the system keyring."
      />
      <Row title="Conversation data" text="Export or delete individual conversations from Chat or History.">
        <button type="button" className="secondary-button" onClick={() => set({ page: "history" })}>
          Manage history
        </button>
      </Row>
      <Row title="Telemetry" text="No analytics SDK, advertising, or background telemetry.">
        <span className="badge">Off</span>
      </Row>
    </>
  );
}
