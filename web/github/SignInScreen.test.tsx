import { answerGithub, deferred, fakeGithub, fakeShell, type FakeGithub } from "../core/native-fake";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import SignInScreen, { SIGNED_IN_NOTICE } from "./SignInScreen";
import { SIGNED_OUT_NOTICE } from "./AccountMenu";
import { renderWithStore, testStore } from "../kit/testing";
import { defaultSettings } from "../core/settings";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;
let github: FakeGithub;

function show(patch: Parameters<typeof testStore>[0] = {}) {
  store = testStore({ loginOpen: true, page: "chat", ...patch });
  const user = userEvent.setup();
  renderWithStore(<SignInScreen />, store);
  return user;
}

beforeEach(() => {
  fakeShell.reset();
  github = answerGithub(fakeShell, fakeGithub());
  fakeShell.answer("plugin:opener|open_url", null);
});

test("the browser sign-in waits for the browser, can be cancelled, and opens the repositories when it connects", async () => {
  const connect = deferred();
  fakeShell.on("github_oauth_connect", async () => {
    await connect.promise;
    github.user = github.signsIn;
    return { status: "connected" };
  });
  const user = show();
  await user.click(screen.getByRole("checkbox", { name: /Keep this sign-in for this session only/ }));
  await user.click(screen.getByRole("button", { name: "Continue with GitHub" }));
  expect(fakeShell.calls("github_oauth_connect")).toEqual([{ sessionOnly: false }]);
  expect(screen.getByRole("button", { name: "Waiting for your browser…" })).toBeDisabled();
  expect(screen.getByRole("status")).toHaveTextContent("Complete authorization in your browser");
  expect(screen.getByRole("button", { name: "Continue to local workbench" })).toBeDisabled();
  expect(screen.getByRole("button", { name: /Continue without an account/ })).toBeDisabled();
  await user.click(screen.getByRole("button", { name: "Cancel sign-in" }));
  expect(fakeShell.calls("github_oauth_cancel")).toHaveLength(1);

  connect.resolve(null);
  await waitFor(() => expect(store.getState().loginOpen).toBe(false));
  expect(store.getState()).toMatchObject({ page: "repositories", notice: SIGNED_IN_NOTICE, githubUser: { login: "octo" } });
});

test("a failed or cancelled sign-in shows in the screen's error box, which covers the store's message", async () => {
  fakeShell.fail("github_oauth_connect", "GitHub sign-in cancelled. The callback port has been closed.");
  const user = show({ error: "Your GitHub sign-in is no longer valid." });
  expect(screen.getByRole("alert")).toHaveTextContent("Your GitHub sign-in is no longer valid.");
  await user.click(screen.getByRole("button", { name: "Continue with GitHub" }));
  await waitFor(() =>
    expect(screen.getByRole("alert")).toHaveTextContent("GitHub sign-in cancelled. The callback port has been closed."),
  );
  expect(store.getState()).toMatchObject({ loginOpen: true, page: "chat" });
  expect(screen.getByRole("button", { name: "Continue with GitHub" })).toBeEnabled();
  await user.click(screen.getByRole("button", { name: "Connection settings" }));
  expect(store.getState()).toMatchObject({ loginOpen: false, page: "settings" });
});

test("in device mode the request goes to the repositories page with the session-only choice", async () => {
  const user = show({ settings: { ...defaultSettings, githubAuthMode: "device" }, error: "left over" });
  await user.click(screen.getByRole("checkbox", { name: /session only/ }));
  await user.click(screen.getByRole("button", { name: "Continue with GitHub" }));
  expect(store.getState()).toMatchObject({
    loginOpen: false,
    page: "repositories",
    error: undefined,
    githubConnect: { sessionOnly: false },
  });
  expect(fakeShell.calls("github_oauth_connect")).toEqual([]);
});

test("a signed-in user without a display name is welcomed by login and can sign out here", async () => {
  github.user = { id: 1, login: "mona", name: null };
  const user = show({ githubUser: github.user, credentials: { github: true } });
  expect(screen.getByRole("heading", { name: "Welcome, mona." })).toBeInTheDocument();
  expect(screen.getByText(/Connected to GitHub as @mona\./)).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Sign out on this device" }));
  await screen.findByRole("heading", { name: "Sign in to Quorvane" });
  expect(store.getState()).toMatchObject({ loginOpen: true, notice: SIGNED_OUT_NOTICE, githubUser: undefined });
  expect(fakeShell.calls("github_sign_out")).toHaveLength(1);
});

test("a failed sign-out stays on the screen with its reason", async () => {
  github.user = { id: 1, login: "mona", name: "Mona" };
  fakeShell.fail("github_sign_out", "The system keyring refused the request.");
  const user = show({ githubUser: github.user, credentials: { github: true } });
  await user.click(screen.getByRole("button", { name: "Sign out on this device" }));
  await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("The system keyring refused the request."));
  expect(store.getState().notice).toBeUndefined();
  expect(screen.getByRole("heading", { name: "Welcome, Mona." })).toBeInTheDocument();
});

test("the ways out close the screen on their page, and the legal links open below the built-in service", async () => {
  const user = show({ settings: { ...defaultSettings, githubServiceUrl: "https://mine.example.com/" } });
  await user.click(screen.getByRole("button", { name: "Terms" }));
  await user.click(screen.getByRole("button", { name: "Privacy" }));
  const base = defaultSettings.githubServiceUrl;
  await waitFor(() =>
    expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: `${base}/terms` }, { url: `${base}/privacy` }]),
  );
  const icon = screen.getByRole("img", { name: "Quorvane" });
  expect(icon).toHaveAttribute("src", "/app-icon.png");
  fireEvent.error(icon);
  expect(screen.queryByRole("img", { name: "Quorvane" })).not.toBeInTheDocument();
  expect(screen.getByRole("region", { name: "Quorvane introduction" })).toHaveTextContent("quorvaneDESKTOP");
  await user.click(screen.getByRole("button", { name: /Continue without an account/ }));
  expect(store.getState()).toMatchObject({ loginOpen: false, page: "workspace" });

  store.setState({ loginOpen: true, page: "chat" });
  await user.click(screen.getByRole("button", { name: "Continue to local workbench" }));
  expect(store.getState()).toMatchObject({ loginOpen: false, page: "chat" });
});
