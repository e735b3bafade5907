// What the Workspace page shows while no project is open and the current
// session has no messages: a greeting, the composer, the ways to get a
// project and the two-step setup checklist.

import "./home.css";
import { ArrowRight, Check, FolderOpen, KeyRound, Plus } from "lucide-react";
import { useState, type FormEvent } from "react";
import { Composer } from "../agent/Composer";
import { Github } from "../kit/icons";
import { Modal } from "../kit/kit";
import { shortcutLabel } from "../core/platform";
import { useAppPick, useAppStore } from "../kit/useApp";
import { runAction } from "./actions";

const PROJECT_NAME = /^[A-Za-z0-9_-]+$/;

/** One or more ASCII letters, digits, underscores and hyphens, nothing else. */
export function validProjectName(name: string): boolean {
  return PROJECT_NAME.test(name);
}

export function HomePage() {
  const store = useAppStore();
  const { credentials, workspace, openWorkspace, report, set } = useAppPick("credentials", "workspace", "openWorkspace", "report", "set");
  const [dialogOpen, setDialogOpen] = useState(false);
  const [name, setName] = useState("");
  const providersConnected = credentials.openrouter === true || credentials.nvidia === true;
  const ready = (providersConnected ? 1 : 0) + (workspace ? 1 : 0);
  const openProject = () => runAction("open-project", store);
  const closeDialog = () => {
    setDialogOpen(false);
    setName("");
  };
  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!validProjectName(name)) return;
    try {
      await openWorkspace(name);
      closeDialog();
    } catch (error) {
      report(error);
    }
  };

  return (
    <div className="home-page">
      <div className="home-intro">
        <div className="home-kicker">
          <span className="short-rule" />
          Your own little workbench
        </div>
        <h1>What are we working on?</h1>
        <p>
          An idea, a stubborn bug, or the next version.
          <br />
          Bring your models. Make it yours.
        </p>
      </div>
      <Composer />
      <div className="home-actions">
        <button type="button" className="primary-button" onClick={openProject}>
          <FolderOpen size={16} />
          Open a project
          <kbd>{shortcutLabel("O")}</kbd>
        </button>
        <button type="button" className="text-button" onClick={() => setDialogOpen(true)}>
          <Plus size={14} />
          Start from scratch
        </button>
        <button type="button" className="text-button" onClick={() => set({ page: "repositories" })}>
          <Github size={14} />
          Open from GitHub
        </button>
      </div>
      <section className="setup-section">
        <div className="section-caption">
          <span>Make yourself at home</span>
          <span className="mono">{ready} / 2 ready</span>
        </div>
        <button type="button" className="setup-row" onClick={() => set({ page: "settings" })}>
          <span className={providersConnected ? "step-number done" : "step-number"}>
            {providersConnected ? <Check size={14} /> : <KeyRound size={14} />}
          </span>
          <span>
            <strong>{providersConnected ? "Your providers are connected" : "Bring your own AI"}</strong>
            <span>Connect NVIDIA or OpenRouter. Your keys stay with you.</span>
          </span>
          <ArrowRight size={16} />
        </button>
        <button type="button" className="setup-row" onClick={openProject}>
          <span className={workspace ? "step-number done" : "step-number"}>
            <FolderOpen size={14} />
          </span>
          <span>
            <strong>Give your ideas a place</strong>
            <span>Open a folder, start a project, or clone from GitHub.</span>
          </span>
          <ArrowRight size={16} />
        </button>
      </section>
      <div className="home-bottom">
        <span>Open source. Local first. Yours to build with.</span>
        <button type="button" className="text-link" onClick={() => set({ onboardingOpen: true })}>
          A quick introduction
          <ArrowRight size={13} />
        </button>
      </div>
      <Modal
        open={dialogOpen}
        onClose={closeDialog}
        title="A fresh start"
        description="Name your project, then choose the folder where it will live."
      >
        <form onSubmit={submit}>
          <label className="field">
            <span>Project name</span>
            <input
              autoFocus
              value={name}
              placeholder="my-next-project"
              pattern="[a-zA-Z0-9_-]+"
              onChange={(event) => setName(event.target.value)}
            />
          </label>
          <button type="submit" className="primary-button" disabled={!validProjectName(name)}>
            Choose location
            <ArrowRight size={15} />
          </button>
        </form>
      </Modal>
    </div>
  );
}
