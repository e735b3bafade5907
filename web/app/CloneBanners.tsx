// One banner per finished clone that did not open by itself.

import { ArrowRight, X } from "lucide-react";
import { Github } from "../kit/icons";
import { useApp, useAppStore } from "../kit/useApp";

export function CloneBanners() {
  const store = useAppStore();
  const cloned = useApp((state) => state.cloned);
  return (
    <>
      {cloned.map((entry) => (
        <div key={entry.path} className="clone-ready" role="status" title={entry.path}>
          <Github size={14} />
          <span>
            <strong>{entry.repo}</strong> is cloned and ready. It opens when you choose, so that your work here is not
            interrupted.
          </span>
          <button
            type="button"
            className="secondary-button small-button"
            aria-label={`Open ${entry.repo}`}
            onClick={() => {
              const state = store.getState();
              state.openClone(entry).catch(state.report);
            }}
          >
            Open
            <ArrowRight size={13} />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={`Dismiss ${entry.repo}`}
            title="Dismiss"
            onClick={() => {
              const state = store.getState();
              state.set({ cloned: state.cloned.filter((clone) => clone.path !== entry.path) });
            }}
          >
            <X size={14} />
          </button>
        </div>
      ))}
    </>
  );
}
