// The device sign-in's dialog: the code to enter on GitHub, the link that
// opens GitHub's page for it, and the flow's last word.

import { ArrowUpRight, LoaderCircle } from "lucide-react";
import { Modal, openLink } from "../kit/kit";
import { useAppStore } from "../kit/useApp";
import type { DeviceCode } from "./repositories";

export function DeviceDialog({ code, status, onClose }: { code: DeviceCode | undefined; status: string; onClose: () => void }) {
  const store = useAppStore();
  const copy = () => {
    if (!code) return;
    const state = store.getState();
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(code.user_code))
      .then(() => state.set({ notice: "Authorization code copied." }))
      .catch(state.report);
  };
  return (
    <Modal
      open={code !== undefined}
      onClose={onClose}
      title="A quick check with GitHub"
      description="Enter this code on GitHub to authorize the Quorvane App."
    >
      <button type="button" className="device-code" onClick={copy}>
        {code?.user_code}
      </button>
      <p className="muted">
        Click the code to copy it. This authorization expires in {Math.round((code?.expires_in ?? 0) / 60)} minutes.
      </p>
      <button
        type="button"
        className="primary-button"
        onClick={() => {
          if (code) openLink(code.verification_uri, store);
        }}
      >
        <ArrowUpRight size={14} />
        Open GitHub authorization
      </button>
      <p className="status-line" role="status">
        <LoaderCircle size={14} className="spin" />
        {status}
      </p>
    </Modal>
  );
}
