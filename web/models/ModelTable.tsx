// The model library's table: one row per model with its provider, family,
// capabilities, context, access and price, a star for the favourites and the
// button that chooses it for manual routing.

import { ArrowRight, Check, Cpu, Globe, Star } from "lucide-react";
import type { Settings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import { eligibilityReason, familyOf, modelKey } from "./catalog";
import { accessLabel, formatContext, priceLine, shortDescription } from "./library";

function ProviderMark({ provider }: { provider: string }) {
  const nvidia = provider === "nvidia";
  const label = nvidia ? "NVIDIA" : "OpenRouter";
  return (
    <span className="model-provider-mark" title={label} aria-label={label} role="img">
      {nvidia ? <Cpu size={14} /> : <Globe size={14} />}
    </span>
  );
}

interface RowProps {
  model: ModelRecord;
  settings: Settings;
  onFavorite: (key: string) => void;
  onUse: (model: ModelRecord) => void;
}

function ModelRow({ model, settings, onFavorite, onUse }: RowProps) {
  const key = modelKey(model);
  const family = familyOf(model.id);
  const capabilities = Array.isArray(model.capabilities) ? model.capabilities : [];
  const favorite = settings.favorites.includes(key);
  const current = settings.model === key;
  const selected = current && settings.routing === "manual";
  // Judged at the record's own listing time: the page never disables a
  // record for its age, only the router does.
  const blocked = eligibilityReason(model, settings, model.verifiedAt);
  const price = priceLine(model);
  const description = model.description ?? "";
  return (
    <div className="model-row" role="row">
      <div className="model-name" role="cell">
        <ProviderMark provider={model.provider} />
        <div className="model-identity">
          <div>
            <strong>{model.name}</strong> {family ? <span className="model-family">{family}</span> : null}
          </div>
          <code className="mono model-id">{model.id}</code>
          {description ? (
            <p className="model-description" title={description}>
              {shortDescription(description)}
            </p>
          ) : null}
        </div>
      </div>
      <div className="capabilities" role="cell">
        {capabilities.length > 0 ? (
          capabilities.slice(0, 3).map((capability) => <span key={capability}>{capability}</span>)
        ) : (
          <em className="muted">Not advertised</em>
        )}
      </div>
      <div className="mono model-context" role="cell">
        {formatContext(model.context)}
      </div>
      <div className="model-access" role="cell">
        <span className="badge">{accessLabel(model.access)}</span>
        {price ? <small className="model-price">{price}</small> : null}
      </div>
      <div className="model-actions" role="cell">
        <button
          type="button"
          className={favorite ? "icon-button favorited" : "icon-button"}
          aria-label={`${favorite ? "Unfavorite" : "Favorite"} ${model.name}`}
          aria-pressed={favorite}
          onClick={() => onFavorite(key)}
        >
          <Star size={14} />
        </button>
        <button
          type="button"
          className={selected ? "secondary-button small-button model-use selected" : "secondary-button small-button model-use"}
          aria-label={`Use ${model.name}`}
          aria-pressed={selected}
          title={blocked}
          disabled={blocked !== undefined}
          onClick={() => onUse(model)}
        >
          {selected ? <Check size={13} /> : "Use"}
          {current ? null : <ArrowRight size={12} />}
        </button>
      </div>
    </div>
  );
}

export function ModelTable({ list, settings, onFavorite, onUse }: Omit<RowProps, "model"> & { list: readonly ModelRecord[] }) {
  return (
    <div className="model-table" role="table" aria-label="Models">
      <div className="model-table-head" role="row">
        <span role="columnheader">Model</span>
        <span role="columnheader">Capabilities</span>
        <span role="columnheader">Context</span>
        <span role="columnheader">Access</span>
        <span role="columnheader" />
      </div>
      {list.map((model) => (
        <ModelRow key={modelKey(model)} model={model} settings={settings} onFavorite={onFavorite} onUse={onUse} />
      ))}
    </div>
  );
}
