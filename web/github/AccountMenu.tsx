// The account entry at the foot of the sidebar. The signed-in menu comes with
// the GitHub work; for now it is the button that opens the sign-in screen.

import "./account.css";
import { Github } from "../kit/icons";
import { useAppPick } from "../kit/useApp";

export function AccountMenu() {
  const { busy, githubUser, set } = useAppPick("busy", "githubUser", "set");
  // Also the button's name, which must outlive the compact rail hiding the text.
  const label = githubUser ? `@${githubUser.login}` : "Sign in to Quorvane";
  return (
    <div className="account-menu">
      <button
        type="button"
        className="account-button"
        disabled={busy}
        aria-label={label}
        onClick={() => set({ loginOpen: true, error: undefined })}
      >
        <Github size={16} />
        <span>{label}</span>
      </button>
    </div>
  );
}
