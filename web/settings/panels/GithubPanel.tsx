// GitHub: the GitHub App form with its own save, the sign-in method, loading
// the public configuration from the service and the local disconnect.

import { RefreshCw, Save } from "lucide-react";
import type { Dispatch, SetStateAction } from "react";
import { CommandBridge } from "../../core/bridge";
import { GITHUB_WEB } from "../../core/github";
import { withDefaults, type GithubAuthMode, type Settings } from "../../core/settings";
import { Github } from "../../kit/icons";
import { ExternalLink, Field } from "../../kit/kit";
import { useAppPick, useAppStore } from "../../kit/useApp";
import { useSave } from "./controls";

export type GithubForm = Pick<Settings, "githubClientId" | "githubAppSlug" | "githubServiceUrl" | "githubAuthMode">;

export function githubForm(settings: Settings): GithubForm {
  return {
    githubClientId: settings.githubClientId,
    githubAppSlug: settings.githubAppSlug,
    githubServiceUrl: settings.githubServiceUrl,
    githubAuthMode: settings.githubAuthMode || "loopback",
  };
}

export function GithubPanel({ form, setForm }: { form: GithubForm; setForm: Dispatch<SetStateAction<GithubForm>> }) {
  const store = useAppStore();
  const save = useSave();
  const { credentials, set, report } = useAppPick("credentials", "set", "report");

  const saveForm = () => {
    store
      .getState()
      .saveSettings({ ...form })
      .then(() => set({ notice: "GitHub App settings saved." }))
      .catch(report);
  };

  // The selector shows what is stored: a refused save leaves it, and the
  // form's later "Save App configuration", on the stored method.
  const changeMode = (mode: GithubAuthMode) => {
    save({ githubAuthMode: mode }).then(
      () => setForm((current) => ({ ...current, githubAuthMode: mode })),
      () => {},
    );
  };

  const loadFromWorker = async () => {
    try {
      await store.getState().saveSettings({ ...form });
      const answer = withDefaults(await CommandBridge("github_service_config"));
      set({ settings: answer, notice: "Public GitHub App configuration loaded." });
      setForm(githubForm(answer));
    } catch (error) {
      report(error);
    }
  };

  const disconnect = async () => {
    try {
      await CommandBridge("github_sign_out");
      await store.getState().refreshAccount();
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
