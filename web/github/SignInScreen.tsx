// The full-window sign-in screen: invites the user to connect GitHub, shows
// who is connected, signs out, and always lets the user go on without an
// account. The browser sign-in runs from here; in device mode the request is
// handed to the repositories page, which owns the device dialog.

import "./github.css";
import {
  ArrowRight,
  CircleCheck,
  Cloud,
  FolderOpen,
  LoaderCircle,
  Lock,
  LogOut,
  X,
} from "lucide-react";
import { useReducer, useState } from "react";
import { CommandBridge } from "../core/bridge";
import { errorText } from "../core/errors";
import { defaultServicePage } from "../core/github";
import { Github } from "../kit/icons";
import { BrandMark, openLink } from "../kit/kit";
import type { GithubProfile } from "../core/types";
import { useApp, useAppPick, useAppStore } from "../kit/useApp";
import { avatarLetter, SIGNED_OUT_NOTICE } from "./AccountMenu";
import { READY, screenFlow, waiting as isWaiting } from "./sign-in-flow";

export const SIGNED_IN_NOTICE = "Signed in. Choose a GitHub repository to work on with AI.";

function Story() {
  // A build without the brand image shows the mark instead of a broken picture.
  const [iconMissing, setIconMissing] = useState(false);
  return (
    <section className="login-story" aria-label="Quorvane introduction">
      <div className="login-brand">
        {iconMissing ? (
          <BrandMark size={68} />
        ) : (
          <img src="/app-icon.png" alt="Quorvane" width={68} height={68} onError={() => setIconMissing(true)} />
        )}
        <span>quorvane</span>
        <small>DESKTOP</small>
      </div>
      <div className="login-story-body">
        <div className="eyebrow">YOUR NEXT CHANGE STARTS HERE</div>
        <h1>
          Your code.
          <br />
          A little more
          <br />
          <em>possibility.</em>
        </h1>
        <p className="login-description">
          Bring a repository from GitHub, tell AI what needs to change, and make it happen in your own workbench.
        </p>
        <ol className="login-steps">
          <li>
            <Github size={16} /> Pick a repository
          </li>
          <li>
            <Cloud size={16} /> Open an AI workspace
          </li>
          <li>
            <CircleCheck size={16} /> Review and push
          </li>
        </ol>
      </div>
      <small className="login-footer">Your code. Your models. Your keys.</small>
    </section>
  );
}

/** Who is connected, the way on to the repositories, and the sign-out. */
function Account({
  githubUser,
  waiting,
  onLeave,
  onSignOut,
}: {
  githubUser: GithubProfile;
  waiting: boolean;
  onLeave: () => void;
  onSignOut: () => void;
}) {
  const busy = useApp((state) => state.busy);
  return (
    <>
      <div className="login-account">
        <span className="login-avatar">{avatarLetter(githubUser.login)}</span>
        <div>
          <strong>@{githubUser.login}</strong>
          <small>GitHub connected</small>
        </div>
        <CircleCheck size={18} />
      </div>
      <button
        type="button"
        className="primary-button login-action"
        disabled={waiting}
        onClick={onLeave}
      >
        Choose a GitHub repository
        <ArrowRight size={16} />
      </button>
      <button type="button" className="text-link" disabled={waiting || busy} onClick={onSignOut}>
        <LogOut size={14} />
        Sign out on this device
      </button>
    </>
  );
}

/** The browser sign-in's button, the choice of where it is kept, and its wait. */
function SignIn({
  waiting,
  sessionOnly,
  onSessionOnly,
  onContinue,
  onCancel,
}: {
  waiting: boolean;
  sessionOnly: boolean;
  onSessionOnly: (value: boolean) => void;
  onContinue: () => void;
  onCancel: () => void;
}) {
  return (
    <>
      <button
        type="button"
        className="primary-button login-action"
        disabled={waiting}
        onClick={onContinue}
      >
        {waiting ? <LoaderCircle size={16} className="spin" /> : <Github size={16} />}
        {waiting ? "Waiting for your browser…" : "Continue with GitHub"}
        {waiting ? null : <ArrowRight size={16} />}
      </button>
      <label className="login-check">
        <input
          type="checkbox"
          checked={sessionOnly}
          disabled={waiting}
          onChange={(event) => onSessionOnly(event.target.checked)}
        />
        <span>
          Keep this sign-in for this session only
          <small>Uncheck to save it in the system keyring.</small>
        </span>
      </label>
      {waiting ? (
        <>
          <p className="login-hint" role="status">
            Complete authorization in your browser, then return here. The localhost callback closes
            automatically.
          </p>
          <button type="button" className="text-link" onClick={onCancel}>
            Cancel sign-in
          </button>
        </>
      ) : null}
    </>
  );
}

export default function SignInScreen() {
  const store = useAppStore();
  const { githubUser, error, set } = useAppPick("githubUser", "error", "set");
  const [screen, dispatch] = useReducer(screenFlow, READY);
  const [sessionOnly, setSessionOnly] = useState(true);
  const waiting = isWaiting(screen);

  const leave = (page?: string) => set(page ? { loginOpen: false, page } : { loginOpen: false });

  const continueWithGithub = async () => {
    const state = store.getState();
    if (state.settings.githubAuthMode === "device") {
      set({ loginOpen: false, page: "repositories", error: undefined, githubConnect: { sessionOnly } });
      return;
    }
    dispatch({ type: "signIn" });
    try {
      await CommandBridge("github_oauth_connect", { sessionOnly });
      await store.getState().refreshAccount();
      set({ loginOpen: false, page: "repositories", error: undefined, notice: SIGNED_IN_NOTICE });
      dispatch({ type: "finish" });
    } catch (caught) {
      dispatch({ type: "finish", failure: errorText(caught) });
    }
  };

  const signOut = async () => {
    dispatch({ type: "signOut" });
    try {
      await store.getState().signOut();
      set({ notice: SIGNED_OUT_NOTICE });
      dispatch({ type: "finish" });
    } catch (caught) {
      dispatch({ type: "finish", failure: errorText(caught) });
    }
  };

  const cancelSignIn = () => {
    CommandBridge("github_oauth_cancel").catch((caught: unknown) => dispatch({ type: "fail", failure: errorText(caught) }));
  };

  const shown = screen.failure || error;
  const displayName = githubUser ? githubUser.name || githubUser.login : "";

  return (
    <div className="login-screen">
      <Story />
      <section className="login-form-panel" aria-labelledby="login-heading">
        <button
          type="button"
          className="icon-button login-close"
          aria-label="Continue to local workbench"
          title="Continue to local workbench"
          disabled={waiting}
          onClick={() => leave()}
        >
          <X size={18} />
        </button>
        <div className="eyebrow">A WORKBENCH THAT’S YOURS</div>
        <h1 id="login-heading">{githubUser ? `Welcome, ${displayName}.` : "Sign in to Quorvane"}</h1>
        <p className="login-description">
          {githubUser
            ? `Connected to GitHub as @${githubUser.login}. Choose an authorized repository and open it with AI.`
            : "Connect your GitHub account to find your projects and work on them with AI."}
        </p>
        {shown ? (
          <div className="login-error" role="alert">
            {shown}
          </div>
        ) : null}
        {githubUser ? (
          <Account
            githubUser={githubUser}
            waiting={waiting}
            onLeave={() => leave("repositories")}
            onSignOut={() => void signOut()}
          />
        ) : (
          <SignIn
            waiting={waiting}
            sessionOnly={sessionOnly}
            onSessionOnly={setSessionOnly}
            onContinue={() => void continueWithGithub()}
            onCancel={cancelSignIn}
          />
        )}
        <div className="login-separator">or keep it local</div>
        <button
          type="button"
          className="secondary-button login-action"
          disabled={waiting}
          onClick={() => leave("workspace")}
        >
          <FolderOpen size={16} />
          Continue without an account
          <ArrowRight size={16} />
        </button>
        <p className="login-hint">
          <Lock size={13} />
          GitHub hosts your repository. Edits and commands run on your computer. You choose when code is shared with
          your AI provider.
        </p>
        <div className="login-links">
          <button type="button" className="text-link" onClick={() => openLink(defaultServicePage("terms"), store)}>
            Terms
          </button>
          <button type="button" className="text-link" onClick={() => openLink(defaultServicePage("privacy"), store)}>
            Privacy
          </button>
          <button type="button" className="text-link" onClick={() => leave("settings")}>
            Connection settings
          </button>
        </div>
      </section>
    </div>
  );
}
