// What the repositories page shows before GitHub is connected: what the
// App is for, and the way to install or set it up.

import { ArrowUpRight } from "lucide-react";
import { installationAddress } from "../core/github";
import { Github } from "../kit/icons";
import { openLink } from "../kit/kit";
import { useApp, useAppStore } from "../kit/useApp";

export function Introduction() {
  const store = useAppStore();
  const settings = useApp((state) => state.settings);
  const configured = settings.githubClientId !== "" && settings.githubAppSlug !== "";
  return (
    <section className="github-intro">
      <span className="github-emblem">
        <Github size={40} />
      </span>
      <h1>
        A home for your code.
        <br />
        A little help with the work.
      </h1>
      <p>
        Install the Quorvane GitHub App, choose your repositories,
        <br />
        and take your next change from idea to pull request.
      </p>
      <ol className="github-steps">
        <li>
          <span>01</span> <strong>Install the App</strong> <small>Choose an account and the repositories to authorize.</small>
        </li>
        <li>
          <span>02</span> <strong>Open a repository</strong> <small>Clone a real working copy onto your computer.</small>
        </li>
        <li>
          <span>03</span> <strong>Work on a branch</strong> <small>Review, test, and open a draft pull request.</small>
        </li>
      </ol>
      <div className="button-row">
        {configured ? (
          <button
            type="button"
            className="primary-button"
            onClick={() => openLink(installationAddress(settings.githubAppSlug), store)}
          >
            <ArrowUpRight size={14} />
            Install GitHub App
          </button>
        ) : (
          <button
            type="button"
            className="primary-button"
            onClick={() =>
              store
                .getState()
                .set({ page: "settings", notice: "Configure your registered GitHub App in the GitHub settings category." })
            }
          >
            Set up GitHub App
          </button>
        )}
        <small className="muted">Optional. Local development works without GitHub.</small>
      </div>
    </section>
  );
}
