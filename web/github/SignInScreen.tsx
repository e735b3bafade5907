// The full sign-in flows come with the GitHub work. For now the screen shows
// what the store left for it and offers the one way out: on to the local
// workbench.

import "./github.css";
import { useAppPick } from "../kit/useApp";
import { BrandMark, EmptyState, NOT_AVAILABLE_PAGE } from "../kit/kit";

export default function SignInScreen() {
  const { error, set } = useAppPick("error", "set");
  const leave = () => set({ loginOpen: false });
  return (
    <div className="login-screen">
      <section className="login-story" aria-label="Quorvane introduction">
        <div className="login-brand">
          <BrandMark size={24} /> quorvane
        </div>
      </section>
      <section className="login-form-panel" aria-labelledby="login-heading">
        <h1 id="login-heading">Sign in to Quorvane</h1>
        {error ? (
          <div className="login-error" role="alert">
            {error}
          </div>
        ) : null}
        <EmptyState title={NOT_AVAILABLE_PAGE} />
        <button type="button" className="secondary-button login-action" onClick={leave}>
          Continue to local workbench
        </button>
      </section>
    </div>
  );
}
