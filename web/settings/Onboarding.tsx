// The five-step introduction. Every control writes straight into the
// settings; the step reached is remembered so a closed introduction opens
// again where it was left.

import "./settings.css";
import { ArrowLeft, ArrowRight, Check, FolderOpen, KeyRound, ShieldCheck, Users } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Github } from "../kit/icons";
import { BrandMark, Field, Modal, SettingToggle } from "../kit/kit";
import { useAppPick, useAppStore } from "../kit/useApp";
import type { Permission, Routing, Settings } from "../core/settings";
import { forgetOnboardingStep, ONBOARDING_STEPS, readOnboardingStep, writeOnboardingStep } from "./onboarding-step";
import { ProviderCard } from "./ProviderCard";

const STEPS = [
  { label: "Welcome", heading: "Your code. Your control." },
  { label: "Providers", heading: "Bring a key. Make yourself at home." },
  { label: "Models", heading: "Free comes first." },
  { label: "Permissions", heading: "A few ground rules." },
  { label: "Ready", heading: "Ready when you are." },
] as const;

function StepBody({ step }: { step: number }): ReactNode {
  const store = useAppStore();
  const { settings, set } = useAppPick("settings", "set");
  const save = (patch: Partial<Settings>) => {
    const state = store.getState();
    state.saveSettings(patch).catch(state.report);
  };
  switch (step) {
    case 0:
      return (
        <>
          <p>
            A local workbench for building things with AI.
            <br />
            Your models, your API keys, and a project you care about.
          </p>
          <ul className="onboarding-features">
            <li>
              <KeyRound size={16} />
              NVIDIA &amp; OpenRouter
            </li>
            <li>
              <FolderOpen size={16} />
              Your local projects
            </li>
            <li>
              <Users size={16} />A team of agents
            </li>
            <li>
              <Github size={16} />
              Optional GitHub App
            </li>
          </ul>
          <p className="small muted">Open source. No Quorvane account or subscription required.</p>
        </>
      );
    case 1:
      return (
        <>
          <p>
            Connect one provider, both, or come back to this later. Quorvane supports the DeepSeek, NVIDIA Nemotron,
            Moonshot Kimi, OpenAI GPT, Google Gemma, Meta Llama, and Microsoft Phi families, and lists the models from
            them that your provider offers today.
          </p>
          <ProviderCard provider="openrouter" />
          <ProviderCard provider="nvidia" />
        </>
      );
    case 2:
      return (
        <>
          <p>The free-only lock is enabled by default. It applies to every conversation, tool call, and agent.</p>
          <SettingToggle
            checked={settings.freeOnly}
            onChange={(value) => {
              // The introduction never lifts the lock; that takes the
              // confirmation in Settings.
              if (value) save({ freeOnly: true });
              else set({ notice: "Paid catalog settings are available in Settings → Models." });
            }}
            label="Only show and use free AI models"
            description="Unknown or changed pricing is rejected. Paid fallbacks are never used."
          />
          <Field label="Default mode">
            <select value={settings.routing} onChange={(event) => save({ routing: event.target.value as Routing })}>
              <option value="free-auto">Quorvane Smart Free Auto</option>
              <option value="nvidia-auto">NVIDIA Auto</option>
            </select>
          </Field>
          <p className="small muted">NVIDIA developer eligibility must be confirmed in Settings. Provider quotas still apply.</p>
        </>
      );
    case 3:
      return (
        <>
          <p>
            You decide what the agent can do. Commands always ask for approval because a strong OS sandbox is not
            enabled.
          </p>
          <Field label="Agent permissions">
            <select value={settings.permission} onChange={(event) => save({ permission: event.target.value as Permission })}>
              <option value="ask">Ask before changes</option>
              <option value="agent">Allow workspace edits</option>
              <option value="autonomous">Autonomous workspace edits and local commits</option>
            </select>
          </Field>
          <SettingToggle
            checked={settings.shareWorkspace}
            onChange={(value) => save({ shareWorkspace: value })}
            label="Share relevant workspace content with my chosen provider"
            description="The agent needs to send selected files and tool output to the model to work on your project. Secret paths are excluded."
          />
        </>
      );
    default:
      return (
        <>
          <p>Your workbench is set up. Open a project or start a conversation.</p>
          <div className="ready-check">
            <ShieldCheck size={24} />
            <div>
              <strong>Built around your control.</strong>
              <span>Review changes. Stop any task. Choose every model.</span>
            </div>
          </div>
          <button
            type="button"
            className="secondary-button"
            onClick={() => set({ onboardingOpen: false, page: "repositories" })}
          >
            <Github size={14} />
            Connect GitHub
          </button>
        </>
      );
  }
}

export default function Onboarding() {
  const store = useAppStore();
  const { set } = useAppPick("set");
  const [step, setStep] = useState(readOnboardingStep);
  const last = ONBOARDING_STEPS - 1;

  const goTo = (next: number) => {
    writeOnboardingStep(next);
    setStep(next);
  };

  const close = () => set({ onboardingOpen: false });

  const finish = async () => {
    const state = store.getState();
    try {
      await state.saveSettings({ onboarding: true });
      forgetOnboardingStep();
      set({ onboardingOpen: false });
    } catch (error) {
      state.report(error);
    }
  };

  return (
    <Modal open onClose={close} title="Welcome to Quorvane" wide>
      <div className="onboarding-progress">
        {STEPS.map((entry, index) => (
          <button
            key={entry.label}
            type="button"
            className={index === step ? "active" : index < step ? "done" : undefined}
            aria-current={index === step ? "step" : undefined}
            onClick={() => goTo(index)}
          >
            <span>{index < step ? <Check size={11} /> : index + 1}</span>
            <span>{entry.label}</span>
          </button>
        ))}
      </div>
      <div className="onboarding-content">
        <BrandMark size={42} />
        <h1>{STEPS[step]?.heading}</h1>
        <StepBody step={step} />
      </div>
      <div className="onboarding-footer">
        {step === 0 ? (
          <button type="button" className="text-button" onClick={close}>
            Skip for now
          </button>
        ) : (
          <button type="button" className="text-button" onClick={() => goTo(step - 1)}>
            <ArrowLeft size={14} />
            Back
          </button>
        )}
        <span className="muted mono">{step + 1} / 5</span>
        <button
          type="button"
          className="primary-button"
          onClick={() => (step === last ? void finish() : goTo(step + 1))}
        >
          {step === last ? "Let’s get to work" : "Continue"}
          <ArrowRight size={15} />
        </button>
      </div>
    </Modal>
  );
}
