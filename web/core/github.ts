// GitHub addresses the front end builds links from. The web host is GitHub's
// own; the service address behind the legal pages is the built-in default of
// the settings, so "Terms" and "Privacy" do not follow a service the user
// pointed the program at.

import { defaultSettings } from "./settings";

export const GITHUB_WEB = "https://github.com";

/** A page of the built-in GitHub service ("terms", "privacy"). */
export function defaultServicePage(path: string): string {
  return `${defaultSettings.githubServiceUrl.replace(/\/+$/, "")}/${path}`;
}

/** The page of the GitHub App where the user picks the repositories it may reach. */
export function installationAddress(appSlug: string): string {
  return `${GITHUB_WEB}/apps/${encodeURIComponent(appSlug)}/installations/new`;
}
