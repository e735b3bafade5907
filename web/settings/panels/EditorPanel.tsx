// Editor: font size, word wrap and the typeface.

import { Field, SettingToggle } from "../../kit/kit";
import { useApp } from "../../kit/useApp";
import { quietly, Row, useSave } from "./controls";

const FONT_SIZES = [11, 12, 13, 14, 15, 16, 18, 20];

export function EditorPanel() {
  const save = useSave();
  const settings = useApp((state) => state.settings);
  return (
    <>
      <h2>Room to read. Room to write.</h2>
      <Field label="Editor font size">
        <select
          value={settings.editorFontSize}
          onChange={(event) => quietly(save({ editorFontSize: Number(event.target.value) }))}
        >
          {FONT_SIZES.map((size) => (
            <option key={size} value={size}>
              {size} px
            </option>
          ))}
        </select>
      </Field>
      <SettingToggle
        checked={settings.wordWrap}
        onChange={(value) => quietly(save({ wordWrap: value }))}
        label="Word wrap"
        description="Wrap long lines inside the editor."
      />
      <Row title="Typeface" text="IBM Plex Mono · bundled locally · no external font requests" />
    </>
  );
}
