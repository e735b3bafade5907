// The settings page: every control saves at once through the store (only
// its own key); the GitHub App form is the one exception with its own save.

import {
  ArrowDown,
  ArrowRight,
  ArrowUp,
  Bot,
  KeyRound,
  Keyboard,
  Layers,
  RefreshCw,
  Save,
  ShieldCheck,
  SlidersHorizontal,
  SquareCode,
  X,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { version } from "../package.json";
import { libraryModels, modelKey } from "../models/catalog";
import { CommandBridge, Features } from "../shell/core/bridge";
import { Github } from "../shell/kit/icons";
import { ExternalLink, Field, Modal, PageTitle, SettingToggle } from "../shell/kit/kit";
import { modifierLabel } from "../shell/core/platform";
import { AppStore, modelsStale } from "../shell/core/store";
import { withDefaults, type GithubAuthMode, type Permission, type Routing, type Settings, type Theme } from "../shell/core/settings";
import { NVIDIA_DEVELOPER_SITE, ProviderCard } from "./ProviderCard";

export { ProviderCard };

export type SettingsCategory = "general" | "providers" | "models" | "agents" | "github" | "editor" | "privacy" | "shortcuts";

const CATEGORIES: { id: SettingsCategory; label: string; icon: LucideIcon }[] = [
  { id: "general", label: "General", icon: SlidersHorizontal },
  { id: "providers", label: "Providers", icon: KeyRound },
  { id: "models", label: "Models", icon: Layers },
  { id: "agents", label: "Agents", icon: Bot },
  { id: "github", label: "GitHub", icon: Github },
  { id: "editor", label: "Editor", icon: SquareCode },
  { id: "privacy", label: "Privacy", icon: ShieldCheck },
  { id: "shortcuts", label: "Shortcuts", icon: Keyboard },
];

const GITHUB_WEB = "https://github.com";
const FONT_SIZES = [11, 12, 13, 14, 15, 16, 18, 20];
const AGENT_COUNTS = [1, 2, 3, 4, 5, 6];
const OUTPUT_TOKENS = [1024, 2048, 4096, 8192, 16384, 32768];

type GithubForm = Pick<Settings, "githubClientId" | "githubAppSlug" | "githubServiceUrl" | "githubAuthMode">;

function githubForm(settings: Settings): GithubForm {
  return {
    githubClientId: settings.githubClientId,
    githubAppSlug: settings.githubAppSlug,
    githubServiceUrl: settings.githubServiceUrl,
    githubAuthMode: settings.githubAuthMode || "loopback",
  };
}

/** The page's save step: only the changed keys, failures to the error toast. */
function save(patch: Partial<Settings>): Promise<void> {
  const state = AppStore.getState();
  return state.saveSettings(patch).catch((error: unknown) => {
    AppStore.getState().report(error);
    throw error;
  });
}

function quietly(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

function Row({ title, text, children }: { title: string; text: ReactNode; children?: ReactNode }) {
  return (
    <div className="setting-row">
      <div>
        <span>{title}</span>
        <p>{text}</p>
      </div>
      {children}
    </div>
  );
}

function GeneralPanel() {
  const { settings, set } = AppStore();
  return (
    <>
      <h2>The way you work</h2>
      <Field label="Appearance">
        <select value={settings.theme} onChange={(event) => quietly(save({ theme: event.target.value as Theme }))}>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
          <option value="system">Follow system</option>
        </select>
      </Field>
      <Row title="Getting started" text="A quick introduction to your workbench.">
        <button type="button" className="secondary-button" onClick={() => set({ onboardingOpen: true })}>
          Open introduction
        </button>
      </Row>
      <Row title="Quorvane" text={`Version ${version} · Local-first desktop application`} />
    </>
  );
}

function ProvidersPanel() {
  const { settings } = AppStore();
  return (
    <>
      <h2>Bring your own AI</h2>
      <p className="section-description">
        Local chat and coding connect directly to the providers you choose. Quorvane supports the DeepSeek, NVIDIA
        Nemotron, Moonshot Kimi, OpenAI GPT, Google Gemma, Meta Llama, and Microsoft Phi families, and lists the models
        from them that each provider’s live catalog offers today.
      </p>
      <ProviderCard provider="openrouter" />
      <ProviderCard provider="nvidia" />
      <SettingToggle
        checked={settings.nvidiaDeveloperAccess}
        onChange={(value) => quietly(save({ nvidiaDeveloperAccess: value }))}
        label="Confirm NVIDIA developer eligibility"
        description="I have eligible developer access and have reviewed NVIDIA’s applicable terms. Access is subject to quotas; it is not unlimited or permanently free."
      />
      <ExternalLink href={NVIDIA_DEVELOPER_SITE}>Review NVIDIA access</ExternalLink>
    </>
  );
}

function ModelsPanel() {
  const { settings, models, set, report } = AppStore();
  const [paidDialog, setPaidDialog] = useState(false);
  const preferred = settings.preferred;
  const names = new Map(models.map((model) => [modelKey(model), model.name]));
  const offered = libraryModels(models, settings).filter((model) => !preferred.includes(modelKey(model)));

  const move = (index: number, offset: number) => {
    const next = [...preferred];
    const other = index + offset;
    [next[index], next[other]] = [next[other] as string, next[index] as string];
    quietly(save({ preferred: next }));
  };

  const showPaid = () => {
    AppStore.getState()
      .saveSettings({ freeOnly: false }, true)
      .then(() => setPaidDialog(false))
      .catch(report);
  };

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
              onClick={() => move(index, -1)}
            >
              <ArrowUp size={14} />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Move ${key} down`}
              disabled={index === preferred.length - 1}
              onClick={() => move(index, 1)}
            >
              <ArrowDown size={14} />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Remove ${key}`}
              onClick={() => quietly(save({ preferred: preferred.filter((entry) => entry !== key) }))}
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
            if (key) quietly(save({ preferred: [...preferred, key] }));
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
      <Modal
        open={paidDialog}
        onClose={() => setPaidDialog(false)}
        title="Show the paid model catalog?"
        description="Some OpenRouter models have inference charges."
      >
        <p className="muted">
          Unlocking reveals paid models and their listed prices. Quorvane does not run paid inference: it continues to
          reject paid requests. To restore the restriction, turn the lock back on any time.
        </p>
        <div className="button-row">
          <button type="button" className="secondary-button" onClick={() => setPaidDialog(false)}>
            Keep free-only lock
          </button>
          <button type="button" className="primary-button" onClick={showPaid}>
            Show paid models
          </button>
        </div>
      </Modal>
    </>
  );
}

function AgentsPanel() {
  const { settings } = AppStore();
  const stored = settings.maxIterations;
  const [iterations, setIterations] = useState(String(stored));

  useEffect(() => setIterations(String(stored)), [stored]);

  const changeIterations = (text: string) => {
    setIterations(text);
    const value = Number(text);
    if (text.trim() === "" || !(value >= 1 && value <= 100)) return;
    save({ maxIterations: value }).catch(() => setIterations(String(AppStore.getState().settings.maxIterations)));
  };

  return (
    <>
      <h2>A capable team. Clear boundaries.</h2>
      <Field label="Agent permission mode">
        <select
          value={settings.permission}
          onChange={(event) => quietly(save({ permission: event.target.value as Permission }))}
        >
          <option value="ask">Ask · approve changes before execution</option>
          <option value="agent">Agent · allow workspace edits</option>
          <option value="autonomous">Autonomous · allow workspace edits and local commits</option>
        </select>
      </Field>
      <div className="settings-callout">
        <ShieldCheck size={16} />
        <span>
          Commands execute project code with your user permissions. Strong OS sandboxing is not enabled, so command
          execution, deletion, remote writes, and restoration always require approval in every mode. In a cloud
          workspace nothing runs, and every commit to GitHub needs your approval.
        </span>
      </div>
      <Field label="Maximum tool iterations per agent">
        <input type="number" min={1} max={100} value={iterations} onChange={(event) => changeIterations(event.target.value)} />
      </Field>
      <Field label="Maximum concurrent subagents">
        <select value={settings.maxAgents} onChange={(event) => quietly(save({ maxAgents: Number(event.target.value) }))}>
          {AGENT_COUNTS.map((count) => (
            <option key={count} value={count}>
              {count}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Maximum output tokens per request">
        <select
          value={settings.maxOutputTokens}
          onChange={(event) => quietly(save({ maxOutputTokens: Number(event.target.value) }))}
        >
          {OUTPUT_TOKENS.map((count) => (
            <option key={count} value={count}>
              {count}
            </option>
          ))}
        </select>
      </Field>
      <p className="small muted">
        Subagents receive independent contexts and specific write scopes. They cannot launch children or run commands. A
        shared request limit prevents unbounded work.
      </p>
    </>
  );
}

function GithubPanel({ form, setForm }: { form: GithubForm; setForm: (form: GithubForm) => void }) {
  const { credentials, set, report } = AppStore();

  const saveForm = () => {
    AppStore.getState()
      .saveSettings({ ...form })
      .then(() => set({ notice: "GitHub App settings saved." }))
      .catch(report);
  };

  const changeMode = (mode: GithubAuthMode) => {
    setForm({ ...form, githubAuthMode: mode });
    quietly(save({ githubAuthMode: mode }));
  };

  const loadFromWorker = async () => {
    try {
      await AppStore.getState().saveSettings({ ...form });
      const answer = withDefaults(await CommandBridge<Settings>("github_service_config"));
      set({ settings: answer, notice: "Public GitHub App configuration loaded." });
      setForm(githubForm(answer));
    } catch (error) {
      report(error);
    }
  };

  const disconnect = async () => {
    try {
      await CommandBridge("github_sign_out");
      await AppStore.getState().refreshAccount();
      set({ notice: "Local GitHub credentials removed. Revoke the App on GitHub to remove server-side access." });
    } catch (error) {
      report(error);
    }
  };

  return (
    <>
      <h2>A direct line to your repositories</h2>
      <p className="section-description">
        Your Cloudflare Worker handles App secrets, token exchange, refresh, and bot access. This desktop app receives
        only user credentials and short-lived repository tokens.
      </p>
      <Field label="GitHub App client ID">
        <input
          spellCheck={false}
          placeholder="Iv23li…"
          value={form.githubClientId}
          onChange={(event) => setForm({ ...form, githubClientId: event.target.value })}
        />
      </Field>
      <Field label="GitHub App slug">
        <input
          spellCheck={false}
          placeholder="your-quorvane-app"
          value={form.githubAppSlug}
          onChange={(event) => setForm({ ...form, githubAppSlug: event.target.value })}
        />
      </Field>
      <Field
        label="Cloudflare GitHub service URL"
        hint="Your deployed Worker URL. Connect only to a service you control; it handles GitHub authorization."
      >
        <input
          type="url"
          placeholder="https://quorvane-github.your-account.workers.dev"
          value={form.githubServiceUrl}
          onChange={(event) => setForm({ ...form, githubServiceUrl: event.target.value })}
        />
      </Field>
      <div className="button-row">
        <button type="button" className="primary-button" onClick={saveForm}>
          <Save size={14} />
          Save App configuration
        </button>
        <button type="button" className="secondary-button" onClick={() => set({ page: "repositories" })}>
          <Github size={14} />
          Repositories
        </button>
      </div>
      <Field label="Sign-in method">
        <select value={form.githubAuthMode} onChange={(event) => changeMode(event.target.value as GithubAuthMode)}>
          <option value="loopback">Browser sign-in with localhost callback</option>
          <option value="device">Device code (no local callback port)</option>
        </select>
      </Field>
      <button type="button" className="secondary-button" onClick={() => void loadFromWorker()}>
        <RefreshCw size={14} />
        Load configuration from Worker
      </button>
      <div className="settings-callout">
        <Github size={16} />
        <span>
          Install the App only on repositories you choose. GitHub authorization respects both your user permissions and
          the App’s installation scope.
        </span>
      </div>
      <ExternalLink href={`${GITHUB_WEB}/settings/apps/new`}>Register a GitHub App</ExternalLink>
      {credentials.github === true ? (
        <p>
          <button type="button" className="text-link" onClick={() => void disconnect()}>
            Disconnect local GitHub credentials
          </button>
        </p>
      ) : null}
    </>
  );
}

function EditorPanel() {
  const { settings } = AppStore();
  return (
    <>
      <h2>Room to read. Room to write.</h2>
      <Field label="Editor font size">
        <select
          value={settings.editorFontSize}
          onChange={(event) => quietly(save({ editorFontSize: Number(event.target.value) }))}
        >
          {FONT_SIZES.map((size) => (
            <option key={size} value={size}>
              {size} px
            </option>
          ))}
        </select>
      </Field>
      <SettingToggle
        checked={settings.wordWrap}
        onChange={(value) => quietly(save({ wordWrap: value }))}
        label="Word wrap"
        description="Wrap long lines inside the editor."
      />
      <Row title="Typeface" text="IBM Plex Mono · bundled locally · no external font requests" />
    </>
  );
}

function PrivacyPanel() {
  const { settings, set } = AppStore();
  return (
    <>
      <h2>Your work stays yours.</h2>
      <SettingToggle
        checked={settings.shareWorkspace}
        onChange={(value) => quietly(save({ shareWorkspace: value }))}
        label="Allow workspace content to reach AI providers"
        description="The agent retrieves relevant files, instructions, and command output, then sends them to the inference provider you select. Secret paths are excluded. Review proprietary or sensitive code before enabling."
      />
      <Row
        title="Local storage"
        text="Settings, conversations, usage, and text checkpoints are stored in SQLite on your computer. Credentials use the system keyring."
      />
      <Row title="Conversation data" text="Export or delete individual conversations from Chat or History.">
        <button type="button" className="secondary-button" onClick={() => set({ page: "history" })}>
          Manage history
        </button>
      </Row>
      <Row title="Telemetry" text="No analytics SDK, advertising, or background telemetry.">
        <span className="badge">Off</span>
      </Row>
    </>
  );
}

const SHORTCUTS: [string, string][] = [
  ["New conversation", `${modifierLabel} + N`],
  ["Open project", `${modifierLabel} + O`],
  ["Command palette", `${modifierLabel} + K`],
  ["Go to a workbench page", `${modifierLabel} + 1 – 5`],
  ["Settings", `${modifierLabel} + ,`],
  ["Save file", `${modifierLabel} + S`],
  ["Toggle terminal", `${modifierLabel} + \``],
  ["Stop task", "Shift + Esc"],
  ["Send message", "Enter"],
  ["New line", "Shift + Enter"],
];

function ShortcutsPanel() {
  return (
    <>
      <h2>A little less clicking</h2>
      <div className="shortcuts-list">
        {SHORTCUTS.map(([label, keys]) => (
          <div key={label}>
            <span>{label}</span>
            <kbd>{keys}</kbd>
          </div>
        ))}
      </div>
    </>
  );
}

export default function SettingsPage() {
  const [category, setCategory] = useState<SettingsCategory>("providers");
  const [form, setForm] = useState<GithubForm>(() => githubForm(AppStore.getState().settings));
  const categories = CATEGORIES.filter((entry) => entry.id !== "github" || Features.githubSettings);

  useEffect(() => {
    if (category !== "models") return;
    const state = AppStore.getState();
    if (modelsStale(state.models)) state.refreshModels(true).catch(state.report);
  }, [category]);

  return (
    <div className="page settings-page">
      <PageTitle
        eyebrow="Settings"
        title="Make it your workbench."
        description="The tools, the models, and the details that make it yours."
      />
      <div className="settings-layout">
        <nav className="settings-nav" aria-label="Settings categories">
          {categories.map((entry) => {
            const Icon = entry.icon;
            const active = entry.id === category;
            return (
              <button
                key={entry.id}
                type="button"
                className={active ? "active" : undefined}
                aria-current={active ? "true" : undefined}
                onClick={() => setCategory(entry.id)}
              >
                <Icon size={14} />
                {entry.label}
              </button>
            );
          })}
        </nav>
        <div className="settings-panel">
          {category === "general" ? <GeneralPanel /> : null}
          {category === "providers" ? <ProvidersPanel /> : null}
          {category === "models" ? <ModelsPanel /> : null}
          {category === "agents" ? <AgentsPanel /> : null}
          {category === "github" ? <GithubPanel form={form} setForm={setForm} /> : null}
          {category === "editor" ? <EditorPanel /> : null}
          {category === "privacy" ? <PrivacyPanel /> : null}
          {category === "shortcuts" ? <ShortcutsPanel /> : null}
        </div>
      </div>
    </div>
  );
}
