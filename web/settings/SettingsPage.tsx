// The settings page: the category navigation and one panel per category.
// Every control saves at once through the store (only its own key); the
// GitHub App form is the one exception with its own save, and its draft
// lives here so that it survives a visit to another category. Categories
// whose settings belong to a later area (the models) get their panel from
// whoever shows the page.

import "./settings.css";
import {
  Bot,
  KeyRound,
  Keyboard,
  Layers,
  ShieldCheck,
  SlidersHorizontal,
  SquareCode,
  type LucideIcon,
} from "lucide-react";
import { useState, type ComponentType } from "react";
import { Features } from "../core/bridge";
import { Github } from "../kit/icons";
import { PageTitle } from "../kit/kit";
import { useAppStore } from "../kit/useApp";
import { AgentsPanel } from "./panels/AgentsPanel";
import { EditorPanel } from "./panels/EditorPanel";
import { GeneralPanel } from "./panels/GeneralPanel";
import { githubForm, GithubPanel, type GithubForm } from "./panels/GithubPanel";
import { PrivacyPanel } from "./panels/PrivacyPanel";
import { ProvidersPanel } from "./panels/ProvidersPanel";
import { ShortcutsPanel } from "./panels/ShortcutsPanel";

export type SettingsCategory = "general" | "providers" | "models" | "agents" | "github" | "editor" | "privacy" | "shortcuts";

/** Panels another area provides. */
export type SettingsPanels = Partial<Record<SettingsCategory, ComponentType>>;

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

const OWN_PANELS: SettingsPanels = {
  general: GeneralPanel,
  providers: ProvidersPanel,
  agents: AgentsPanel,
  editor: EditorPanel,
  privacy: PrivacyPanel,
  shortcuts: ShortcutsPanel,
};

export default function SettingsPage({ panels = {} }: { panels?: SettingsPanels }) {
  const store = useAppStore();
  const [category, setCategory] = useState<SettingsCategory>("providers");
  const [form, setForm] = useState<GithubForm>(() => githubForm(store.getState().settings));
  const categories = CATEGORIES.filter((entry) => entry.id !== "github" || Features.githubSettings);
  const Panel = panels[category] ?? OWN_PANELS[category];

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
          {category === "github" ? <GithubPanel form={form} setForm={setForm} /> : Panel ? <Panel /> : null}
        </div>
      </div>
    </div>
  );
}
