// The connection card of one model service: store a key (in the system
// keyring or for this session only), test it, disconnect it.

import { ArrowRight, Check, Cpu, Eye, EyeOff, Globe, KeyRound, LockKeyhole, RefreshCw, ShieldCheck, Unplug } from "lucide-react";
import { useState } from "react";
import { CommandBridge } from "../core/bridge";
import { errorText } from "../core/errors";
import { ExternalLink, InlineError } from "../kit/kit";
import { useAppPick } from "../kit/useApp";
import type { Provider } from "../core/types";

export const NVIDIA_DEVELOPER_SITE = "https://developer.nvidia.com/";

const CARD: Record<Provider, { label: string; description: string; placeholder: string; keyPage: string }> = {
  openrouter: {
    label: "OpenRouter",
    description: "One key for the free models OpenRouter offers today from the supported families.",
    placeholder: "sk-or-v1-…",
    keyPage: "https://openrouter.ai/keys",
  },
  nvidia: {
    label: "NVIDIA",
    description:
      "Models hosted by NVIDIA. Quorvane lists the ones from its supported families that NVIDIA offers today. Developer terms and quotas apply.",
    placeholder: "nvapi-…",
    keyPage: NVIDIA_DEVELOPER_SITE,
  },
};

export function ProviderCard({ provider }: { provider: Provider }) {
  const { credentials, credentialStorage, refreshModels, report } = useAppPick("credentials", "credentialStorage", "refreshModels", "report");
  const [key, setKey] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [sessionOnly, setSessionOnly] = useState(false);
  const { label, description, placeholder, keyPage } = CARD[provider];
  const connected = credentials[provider] === true;
  const sessionKey = connected && credentialStorage[provider] === "session";

  const connect = async () => {
    setBusy(true);
    setStatus("");
    setError("");
    try {
      if (key.trim() !== "") {
        // The key goes as typed; the native side trims and checks it.
        await CommandBridge("credential_set", { provider, key, sessionOnly });
        setKey("");
        await refreshModels();
      }
      const result = await CommandBridge("provider_test", { provider });
      setStatus(`Connection verified · ${result.models} models available`);
      await refreshModels();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const disconnect = async () => {
    try {
      await CommandBridge("credential_delete", { provider });
      await refreshModels();
      setStatus("Disconnected.");
    } catch (failure) {
      report(failure);
    }
  };

  const footnote = sessionKey
    ? "Held in memory until Quorvane quits. Any previously saved key remains in the system keyring."
    : sessionOnly
      ? "This key will be cleared when Quorvane quits."
      : "Saved in your system keyring after connecting.";

  return (
    <section className="provider-card">
      <div className="provider-card-header">
        <span className="provider-letter" aria-hidden="true">
          {provider === "nvidia" ? <Cpu size={16} /> : <Globe size={16} />}
        </span>
        <div>
          <h3>{label}</h3>
          <p>{description}</p>
        </div>
        <span className={connected ? "badge badge-on" : "badge"}>
          {connected ? <Check size={10} /> : <Unplug size={10} />}
          {sessionKey ? "Session key" : connected ? "Key saved" : "Not connected"}
        </span>
      </div>
      <div className="provider-key-row">
        <div className="key-input">
          <KeyRound size={14} />
          <input
            type={showKey ? "text" : "password"}
            aria-label={`${label} API key`}
            autoComplete="off"
            spellCheck={false}
            placeholder={connected ? "••••••••••••••••  ·  enter a new key to replace" : placeholder}
            value={key}
            onChange={(event) => setKey(event.target.value)}
          />
          <button
            type="button"
            className="icon-button"
            aria-label={showKey ? "Hide key" : "Show key"}
            title={showKey ? "Hide key" : "Show key"}
            onClick={() => setShowKey(!showKey)}
          >
            {showKey ? <EyeOff size={14} /> : <Eye size={14} />}
          </button>
        </div>
        <button type="button" className="primary-button" disabled={busy || (key === "" && !connected)} onClick={connect}>
          {busy ? (
            <>
              <RefreshCw size={14} className="spin" />
              Checking…
            </>
          ) : connected && key === "" ? (
            <>
              <ShieldCheck size={14} />
              Test connection
            </>
          ) : (
            <>
              <ArrowRight size={14} />
              Connect
            </>
          )}
        </button>
      </div>
      <div className="credential-storage-choice">
        <span>Keep this key</span>
        <select
          aria-label={`${label} key storage`}
          value={sessionOnly ? "session" : "keychain"}
          onChange={(event) => setSessionOnly(event.target.value === "session")}
        >
          <option value="keychain">In the system keyring</option>
          <option value="session">This session only</option>
        </select>
      </div>
      <div className="provider-card-footer">
        <span>
          <LockKeyhole size={11} />
          {footnote}
        </span>
        <ExternalLink href={keyPage}>Get a key</ExternalLink>
        {connected ? (
          <button type="button" className="text-link" onClick={disconnect}>
            {sessionKey ? "Clear session key" : "Disconnect"}
          </button>
        ) : null}
      </div>
      {status ? (
        <p className="connection-status">
          <Check size={12} />
          {status}
        </p>
      ) : null}
      <InlineError error={error} />
    </section>
  );
}
