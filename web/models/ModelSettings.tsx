// The "models" category of the settings page: the free-only lock with its
// unlock dialog, the routing mode and the ordered preferred models.

import { ArrowDown, ArrowRight, ArrowUp, X } from "lucide-react";
import { useEffect, useState } from "react";
import { modelsStale } from "../core/state";
import type { Routing } from "../core/settings";
import { Field, Modal, SettingToggle } from "../kit/kit";
import { useApp, useAppPick, useAppStore } from "../kit/useApp";
import { quietly, useSave } from "../settings/panels/controls";
import { libraryModels, modelKey } from "./catalog";
import { movedEntry } from "./list-ahead";
import { useListAhead } from "./useListAhead";

/** The unlock of the paid catalogue, asked before the free-only lock is turned off. */
function PaidCatalogDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const store = useAppStore();
  const report = useApp((state) => state.report);
  const showPaid = () => {
    store
      .getState()
      .saveSettings({ freeOnly: false }, true)
      .then(() => onClose())
      .catch(report);
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Show the paid model catalog?"
      description="Some OpenRouter models have inference charges."
    >
      <p className="muted">
        Unlocking reveals paid models and their listed prices. Quorvane does not run paid inference: it continues to
        reject paid requests. To restore the restriction, turn the lock back on any time.
      </p>
      <div className="button-row">
        <button type="button" className="secondary-button" onClick={onClose}>
          Keep free-only lock
        </button>
        <button type="button" className="primary-button" onClick={showPaid}>
          Show paid models
        </button>
      </div>
    </Modal>
  );
}

export function ModelSettings() {
  const store = useAppStore();
  const save = useSave();
  const { settings, models, set, report } = useAppPick("settings", "models", "set", "report");
  const [paidDialog, setPaidDialog] = useState(false);

  useEffect(() => {
    const state = store.getState();
    if (modelsStale(state.models)) state.refreshModels(true).catch(state.report);
  }, [store]);
  const preferred = settings.preferred;
  const names = new Map(models.map((model) => [modelKey(model), model.name]));
  const offered = libraryModels(models, settings).filter((model) => !preferred.includes(modelKey(model)));

  // Each change applies to the newest list, so a second change made before
  // the first one's save answers keeps the first.
  const changePreferred = useListAhead("preferred");
  const change = (edit: (list: readonly string[]) => string[]) => changePreferred(edit).catch(report);

  // The row as drawn: its key at its place, or, once the list moved on, the
  // key's first place in it.
  const move = (index: number, key: string, offset: number) => change((list) => movedEntry(list, index, key, offset));

  return (
    <>
      <h2>Your models, in order</h2>
      <SettingToggle
        checked={settings.freeOnly}
        onChange={(value) => {
          if (value) quietly(save({ freeOnly: true }));
          else setPaidDialog(true);
        }}
        label="Free-only lock"
        description="Hide and block paid or unverified models across chat, agents, preferences, and fallbacks. Enabled by default."
      />
      <Field label="Default routing">
        <select value={settings.routing} onChange={(event) => quietly(save({ routing: event.target.value as Routing }))}>
          <option value="free-auto">Quorvane Smart Free Auto</option>
          <option value="nvidia-auto">NVIDIA Auto</option>
          <option value="manual">Manual selection</option>
        </select>
      </Field>
      <p className="small muted">
        Smart Free Auto picks from the models your providers offer right now, using verified capabilities and your
        preference order. NVIDIA Auto uses deterministic capability routing. Manual selection uses the model you choose
        in the library. Quorvane never calls a paid model.
      </p>
      <h3>Preferred models</h3>
      <p className="section-description">
        Preferred models get priority when they meet your task’s requirements. Unavailable preferences are preserved.
      </p>
      <div className="preference-list">
        {preferred.map((key, index) => (
          // A key may be listed twice, so the row's position is part of its identity.
          <div key={`${index}:${key}`}>
            <span className="mono">{index + 1}</span>
            <div>
              <strong>{names.get(key) ?? key}</strong>
              <small>{key}</small>
            </div>
            <button
              type="button"
              className="icon-button"
              aria-label={`Move ${key} up`}
              disabled={index === 0}
              onClick={() => move(index, key, -1)}
            >
              <ArrowUp size={14} />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Move ${key} down`}
              disabled={index === preferred.length - 1}
              onClick={() => move(index, key, 1)}
            >
              <ArrowDown size={14} />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Remove ${key}`}
              onClick={() => change((list) => list.filter((entry) => entry !== key))}
            >
              <X size={14} />
            </button>
          </div>
        ))}
      </div>
      <Field label="Add a preference">
        <select
          value=""
          onChange={(event) => {
            const key = event.target.value;
            if (key) change((list) => (list.includes(key) ? [...list] : [...list, key]));
          }}
        >
          <option value="">Choose an eligible model…</option>
          {offered.map((model) => (
            <option key={modelKey(model)} value={modelKey(model)}>
              {model.name}
            </option>
          ))}
        </select>
      </Field>
      <button type="button" className="text-link" onClick={() => set({ page: "models" })}>
        Browse the model library
        <ArrowRight size={13} />
      </button>
      <PaidCatalogDialog open={paidDialog} onClose={() => setPaidDialog(false)} />
    </>
  );
}
