// General: appearance, the introduction and the version.

import { APP_VERSION } from "../../core/version";
import { Field } from "../../kit/kit";
import { useAppPick } from "../../kit/useApp";
import type { Theme } from "../../core/settings";
import { quietly, Row, useSave } from "./controls";

export function GeneralPanel() {
  const save = useSave();
  const { settings, set } = useAppPick("settings", "set");
  return (
    <>
      <h2>The way you work</h2>
      <Field label="Appearance">
        <select value={settings.theme} onChange={(event) => quietly(save({ theme: event.target.value as Theme }))}>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
          <option value="system">Follow system</option>
        </select>
      </Field>
      <Row title="Getting started" text="A quick introduction to your workbench.">
        <button type="button" className="secondary-button" onClick={() => set({ onboardingOpen: true })}>
          Open introduction
        </button>
      </Row>
      <Row title="Quorvane" text={`Version ${APP_VERSION} · Local-first desktop application`} />
    </>
  );
}
