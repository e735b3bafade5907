// The account entry at the foot of the sidebar. The signed-in menu comes with
// the GitHub work; for now it is the button that opens the sign-in screen.

import { Github } from "../shell/icons";
import { AppStore } from "../shell/store";

export function AccountMenu() {
  const { busy, githubUser, set } = AppStore();
  return (
    <div className="account-menu">
      <button
        type="button"
        className="account-button"
        disabled={busy}
        onClick={() => set({ loginOpen: true, error: undefined })}
      >
        <Github size={16} />
        <span>{githubUser ? `@${githubUser.login}` : "Sign in to Quorvane"}</span>
      </button>
    </div>
  );
}
