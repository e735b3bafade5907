// The model library: every supported model the connected providers offer
// right now, to search, star and choose for manual routing.

import { ArrowRight, Check, Cpu, Globe, Layers, Lock, LockOpen, RefreshCw, Search, Star } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Settings } from "../core/settings";
import { modelsStale } from "../core/state";
import type { ModelRecord } from "../core/types";
import { EmptyState, PageTitle } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { eligibilityReason, familyOf, familyOrder, modelKey } from "./catalog";
import {
  accessLabel,
  formatContext,
  LIBRARY_TABS,
  libraryList,
  priceLine,
  PROVIDER_FILTERS,
  selectedNotice,
  shortDescription,
  type LibraryTab,
} from "./library";
import { useListAhead } from "./useListAhead";
import "./models.css";

const TYPING_PLACES =
  'input, textarea, select, [contenteditable]:not([contenteditable="false"]), dialog, [role="dialog"], [role="alertdialog"]';

/** True when "/" belongs to whatever has the focus, not to the page. */
function focusTakesTyping(element: Element | null): boolean {
  if (!element || element === document.body) return false;
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  return element.closest(TYPING_PLACES) !== null;
}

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

export default function ModelsPage() {
  const store = useAppStore();
  const report = useApp((state) => state.report);
  const openSettings = () => store.getState().set({ page: "settings" });
  const models = useApp((state) => state.models);
  const settings = useApp((state) => state.settings);
  const [query, setQuery] = useState("");
  const [tab, setTab] = useState<LibraryTab>("all");
  const [provider, setProvider] = useState("all");
  const [family, setFamily] = useState("all");
  // A catalogue too old to rely on is read again once per visit of the page
  // (also when a development build runs the effect twice), and the page
  // shows it loading from its first frame.
  const [staleOnOpen] = useState(() => modelsStale(store.getState().models));
  const [loading, setLoading] = useState(staleOnOpen);
  const search = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      await store.getState().refreshModels(true);
    } catch (error) {
      report(error);
    } finally {
      setLoading(false);
    }
  }, [store, report]);
  const refresh = () => {
    setLoading(true);
    return load();
  };

  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    if (staleOnOpen) void load();
  }, [load, staleOnOpen]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "/" || event.metaKey || event.ctrlKey || event.altKey || event.isComposing) return;
      if (event.defaultPrevented || focusTakesTyping(document.activeElement)) return;
      event.preventDefault();
      search.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const list = useMemo(
    () => libraryList(models, settings, { query, tab, provider, family }),
    [models, settings, query, tab, provider, family],
  );

  const changeFavorites = useListAhead("favorites");
  const toggleFavorite = useCallback(
    (key: string) => {
      changeFavorites((list) => (list.includes(key) ? list.filter((entry) => entry !== key) : [...list, key])).catch(
        report,
      );
    },
    [changeFavorites, report],
  );

  const use = useCallback((model: ModelRecord) => {
    const state = store.getState();
    state
      .saveSettings({ model: modelKey(model), routing: "manual" })
      .then(() => store.getState().set({ notice: selectedNotice(model) }))
      .catch(report);
  }, [store, report]);

  const loaded = models.length > 0;
  return (
    <div className="page models-page">
      <PageTitle
        eyebrow="Model library"
        title="Find the right mind for the job."
        description="What your providers offer right now, read from their live catalogs. Supported families: DeepSeek, Nemotron, Kimi, GPT, Gemma, Llama, and Phi."
        action={
          <button type="button" className="secondary-button" disabled={loading} onClick={() => void refresh()}>
            <RefreshCw size={14} className={loading ? "spin" : undefined} />
            Refresh catalog
          </button>
        }
      />
      <div className="model-lock-note">
        {settings.freeOnly ? <Lock size={14} /> : <LockOpen size={14} />}
        <span>
          {settings.freeOnly ? (
            <>
              <strong>Free-only lock is on.</strong> Paid and unverified models are hidden. The native inference layer
              checks every request.
            </>
          ) : (
            <>
              <strong>The full catalog is visible.</strong> Quorvane does not run paid inference. No paid requests are
              sent.
            </>
          )}
        </span>
        <button type="button" className="text-link" onClick={openSettings}>
          Manage
          <ArrowRight size={12} />
        </button>
      </div>
      <div className="model-search">
        <label className="search-input">
          <Search size={14} />
          <input
            ref={search}
            type="search"
            aria-label="Search models"
            placeholder="Search models, developers, or capabilities…"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
          />
          <kbd>/</kbd>
        </label>
        <select aria-label="Filter provider" value={provider} onChange={(event) => setProvider(event.target.value)}>
          {PROVIDER_FILTERS.map((option) => (
            <option key={option.id} value={option.id}>
              {option.label}
            </option>
          ))}
        </select>
        <select aria-label="Filter family" value={family} onChange={(event) => setFamily(event.target.value)}>
          <option value="all">All families</option>
          {familyOrder.map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
      </div>
      <div className="tabs filter-tabs">
        {LIBRARY_TABS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            className={entry.id === tab ? "active" : undefined}
            aria-pressed={entry.id === tab}
            onClick={() => setTab(entry.id)}
          >
            {entry.label}
          </button>
        ))}
        <span className="tab-count count-badge">{`${list.length} models`}</span>
      </div>
      {list.length > 0 ? (
        <div className="model-table" role="table" aria-label="Models">
          <div className="model-table-head" role="row">
            <span role="columnheader">Model</span>
            <span role="columnheader">Capabilities</span>
            <span role="columnheader">Context</span>
            <span role="columnheader">Access</span>
            <span role="columnheader" />
          </div>
          {list.map((model) => (
            <ModelRow key={modelKey(model)} model={model} settings={settings} onFavorite={toggleFavorite} onUse={use} />
          ))}
        </div>
      ) : (
        <EmptyState
          icon={<Layers size={20} />}
          title={loaded ? "No matching models." : "Your models will feel right at home."}
          action={
            <button type="button" className="primary-button" onClick={openSettings}>
              Connect a provider
              <ArrowRight size={14} />
            </button>
          }
        >
          {loaded
            ? "Try another search or filter. NVIDIA developer access must be confirmed in Settings."
            : "Connect a provider to browse its current catalog. We’ll put the free options first."}
        </EmptyState>
      )}
      <p className="page-footnote">Catalog prices are verified before each request. Provider quotas and terms still apply.</p>
    </div>
  );
}
