// Providers: the two connection cards and the NVIDIA eligibility confirmation.

import { ExternalLink, SettingToggle } from "../../kit/kit";
import { useApp } from "../../kit/useApp";
import { NVIDIA_DEVELOPER_SITE, ProviderCard } from "../ProviderCard";
import { quietly, useSave } from "./controls";

export function ProvidersPanel() {
  const save = useSave();
  const settings = useApp((state) => state.settings);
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
