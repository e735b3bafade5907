// The error and notice toasts.

import { CircleAlert, Info, X } from "lucide-react";
import { useAppPick } from "../kit/useApp";

export function Toasts() {
  const { error, notice, set } = useAppPick("error", "notice", "set");
  // The region stays reachable while a dialog holds the rest of the page
  // inert: it takes pointer events and is left out of the dialog's hiding.
  return (
    <div className="toast-region" data-radix-aria-hidden-exclude="" style={{ pointerEvents: "auto" }}>
      {error ? (
        <div className="toast error-toast" role="alert">
          <CircleAlert size={15} />
          <span>{error}</span>
          <button type="button" className="icon-button" aria-label="Dismiss error" onClick={() => set({ error: undefined })}>
            <X size={15} />
          </button>
        </div>
      ) : null}
      {notice ? (
        <div className="toast" role="status">
          <Info size={15} />
          <span>{notice}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="Dismiss notification"
            onClick={() => set({ notice: undefined })}
          >
            <X size={15} />
          </button>
        </div>
      ) : null}
    </div>
  );
}
