// The workspace page's two small forms: a new file, made through the tool
// gateway as the user, and the address of a local preview to open in the
// browser.

import { useState, type FormEvent } from "react";
import { ToolGateway } from "../agent/gateway";
import { openExternal } from "../core/bridge";
import { isCloudWorkspace } from "../core/state";
import { Field, Modal } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";
import { DEFAULT_PREVIEW, previewAddress } from "./editing";
import type { WriteResult } from "./records";

export function PreviewDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const reportFailure = useApp((state) => state.report);
  const [address, setAddress] = useState(DEFAULT_PREVIEW);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    try {
      await openExternal(previewAddress(address));
      onClose();
    } catch (error) {
      reportFailure(error);
    }
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Open your project in a browser"
      description="Start your development server in the terminal, then open its local URL."
    >
      <form onSubmit={submit}>
        <Field label="Preview URL">
          <input value={address} onChange={(event) => setAddress(event.target.value)} />
        </Field>
        <div className="button-row">
          <button type="submit" className="primary-button">
            Open browser
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function NewFileDialog({ open, onClose, onCreated }: { open: boolean; onClose(): void; onCreated(): void }) {
  const store = useAppStore();
  const reportFailure = useApp((state) => state.report);
  const cloud = useApp((state) => isCloudWorkspace(state.workspace));
  const [path, setPath] = useState("");
  const trimmed = path.trim();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "") return;
    try {
      await ToolGateway<WriteResult>(store, "write_file", { path: trimmed, content: "" });
    } catch (error) {
      reportFailure(error);
      return;
    }
    onClose();
    setPath("");
    onCreated();
    store.getState().openFile(trimmed).catch(reportFailure);
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="New file"
      description={
        cloud
          ? "Use a path relative to the repository. The file is staged until you commit it."
          : "Use a path relative to your workspace. Parent folders are created as needed."
      }
    >
      <form onSubmit={submit}>
        <Field label="File path">
          <input autoFocus value={path} placeholder="src/my-file.ts" onChange={(event) => setPath(event.target.value)} />
        </Field>
        <div className="button-row">
          <button type="submit" className="primary-button" disabled={trimmed === ""}>
            Create file
          </button>
        </div>
      </form>
    </Modal>
  );
}
