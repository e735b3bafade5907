// The model library: every supported model the connected providers offer
// right now, to search, star and choose for manual routing.

import { ArrowRight, Layers, Lock, LockOpen, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { modelsStale } from "../core/state";
import type { ModelRecord } from "../core/types";
import { EmptyState, PageTitle } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { modelKey } from "./catalog";
import { LibraryFilters } from "./LibraryFilters";
import { ALL_MODELS, libraryList, selectedNotice, type LibraryFilter } from "./library";
import { ModelTable } from "./ModelTable";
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

/** What the free-only lock hides, or that the whole catalogue shows, with the way to the settings. */
function LockNote({ freeOnly, onManage }: { freeOnly: boolean; onManage: () => void }) {
  return (
    <div className="model-lock-note">
      {freeOnly ? <Lock size={14} /> : <LockOpen size={14} />}
      <span>
        {freeOnly ? (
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
      <button type="button" className="text-link" onClick={onManage}>
        Manage
        <ArrowRight size={12} />
      </button>
    </div>
  );
}

export default function ModelsPage() {
  const store = useAppStore();
  const report = useApp((state) => state.report);
  const openSettings = () => store.getState().set({ page: "settings" });
  const models = useApp((state) => state.models);
  const settings = useApp((state) => state.settings);
  const [filter, setFilter] = useState<LibraryFilter>(ALL_MODELS);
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

  const list = useMemo(() => libraryList(models, settings, filter), [models, settings, filter]);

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
      <LockNote freeOnly={settings.freeOnly} onManage={openSettings} />
      <LibraryFilters
        filter={filter}
        onFilter={(patch) => setFilter((now) => ({ ...now, ...patch }))}
        count={list.length}
        search={search}
      />
      {list.length > 0 ? (
        <ModelTable list={list} settings={settings} onFavorite={toggleFavorite} onUse={use} />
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
