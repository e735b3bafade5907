import { answerGithub, deferred, fakeGithub, fakeShell, type FakeGithub } from "../core/native-fake";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AccountMenu, SIGNED_OUT_NOTICE } from "./AccountMenu";
import { handleShortcutKey } from "../app/shortcuts";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";
import type { GithubProfile } from "../core/types";

let store: AppStoreApi;
let github: FakeGithub;
let stopAll: ReturnType<typeof vi.fn<() => void>>;
let removeShortcuts: () => void;

function show(user: GithubProfile | undefined, patch: Parameters<typeof testStore>[0] = {}) {
  github.user = user;
  store = testStore({ githubUser: user, credentials: { github: user !== undefined }, ...patch });
  // The window's shortcut handler, as the app shell installs it.
  const onKey = (event: KeyboardEvent) => handleShortcutKey(event, { store, stopAll });
  window.addEventListener("keydown", onKey);
  removeShortcuts = () => window.removeEventListener("keydown", onKey);
  const events = userEvent.setup();
  renderWithStore(
    <>
      <button type="button">elsewhere</button>
      <AccountMenu />
    </>,
    store,
  );
  return events;
}

const octo: GithubProfile = { id: 7, login: "octo", name: "Octo Cat" };

beforeEach(() => {
  fakeShell.reset();
  github = answerGithub(fakeShell, fakeGithub());
  fakeShell.answer("plugin:opener|open_url", null);
  stopAll = vi.fn<() => void>();
});

afterEach(() => removeShortcuts());

test("without an account the button opens the sign-in screen, and is disabled while busy", async () => {
  const user = show(undefined, { error: "old" });
  await user.click(screen.getByRole("button", { name: "Sign in to Quorvane" }));
  expect(store.getState()).toMatchObject({ loginOpen: true, error: undefined });
  store.setState({ busy: true });
  await waitFor(() => expect(screen.getByRole("button", { name: "Sign in to Quorvane" })).toBeDisabled());
});

test.each([
  [{ id: 1, login: "mona", name: null }, "M", "mona"],
  [{ id: 1, login: "", name: null }, "?", "Signed in"],
  [octo, "O", "Octo Cat"],
])("the menu's head for %o shows %s and %s", async (profile, letter, title) => {
  const user = show(profile);
  await user.click(screen.getByRole("button", { name: `@${profile.login}` }));
  const menu = screen.getByRole("menu", { name: "Your account" });
  expect(menu).toHaveTextContent(`${letter}${title}@${profile.login} · GitHub`);
});

test("the popover sits 8 px above the button, takes focus, moves with the arrows and closes on Escape back to the button", async () => {
  const user = show(octo);
  const button = screen.getByRole("button", { name: "@octo" });
  button.getBoundingClientRect = () => ({ left: 12, top: 600, right: 0, bottom: 0, width: 0, height: 0, x: 12, y: 600, toJSON: () => ({}) });
  await user.click(button);
  expect(button).toHaveAttribute("aria-expanded", "true");
  expect(button).toHaveAttribute("aria-haspopup", "menu");
  const menu = screen.getByRole("menu");
  expect(menu.style.left).toBe("12px");
  expect(menu.style.bottom).toBe(`${window.innerHeight - 600 + 8}px`);

  const items = screen.getAllByRole("menuitem").map((item) => item.textContent);
  expect(items).toEqual(["Manage account", "Repositories", "GitHub App access", "Sign out on this device"]);
  expect(screen.getByRole("menuitem", { name: "Manage account" })).toHaveFocus();
  await user.keyboard("{ArrowUp}");
  expect(screen.getByRole("menuitem", { name: "Sign out on this device" })).toHaveFocus();
  await user.keyboard("{ArrowDown}");
  expect(screen.getByRole("menuitem", { name: "Manage account" })).toHaveFocus();
  await user.keyboard("{End}");
  expect(screen.getByRole("menuitem", { name: "Sign out on this device" })).toHaveFocus();
  await user.keyboard("{Home}{ArrowDown}");
  expect(screen.getByRole("menuitem", { name: "Repositories" })).toHaveFocus();

  await user.keyboard("{Escape}");
  expect(screen.queryByRole("menu")).not.toBeInTheDocument();
  expect(button).toHaveFocus();
  expect(button).toHaveAttribute("aria-expanded", "false");
});

test("Shift+Escape in the open menu only closes it: the running task is not stopped", async () => {
  const user = show(octo, { busy: true });
  await user.click(screen.getByRole("button", { name: "@octo" }));
  await user.keyboard("{Shift>}{Escape}{/Shift}");
  expect(screen.queryByRole("menu")).not.toBeInTheDocument();
  expect(stopAll).not.toHaveBeenCalled();
  // Without the menu the same keys stop the task.
  await user.keyboard("{Shift>}{Escape}{/Shift}");
  expect(stopAll).toHaveBeenCalledTimes(1);
});

test("a press outside closes the menu; the items close it and do their work", async () => {
  const user = show(octo);
  const button = screen.getByRole("button", { name: "@octo" });
  await user.click(button);
  fireEvent.mouseDown(screen.getByRole("button", { name: "elsewhere" }));
  expect(screen.queryByRole("menu")).not.toBeInTheDocument();

  await user.click(button);
  await user.click(screen.getByRole("menuitem", { name: "Repositories" }));
  expect(store.getState().page).toBe("repositories");
  expect(screen.queryByRole("menu")).not.toBeInTheDocument();

  await user.click(button);
  await user.click(screen.getByRole("menuitem", { name: "GitHub App access" }));
  await waitFor(() =>
    expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: "https://github.com/settings/installations" }]),
  );

  await user.click(button);
  await user.click(screen.getByRole("menuitem", { name: "Manage account" }));
  expect(store.getState()).toMatchObject({ loginOpen: true, error: undefined });
});

test("sign-out keeps the menu open and the item disabled while it runs, then shows the notice", async () => {
  const release = deferred();
  fakeShell.on("github_sign_out", async () => {
    await release.promise;
    github.user = undefined;
    return null;
  });
  const user = show(octo);
  await user.click(screen.getByRole("button", { name: "@octo" }));
  await user.click(screen.getByRole("menuitem", { name: "Sign out on this device" }));
  expect(screen.getByRole("menuitem", { name: "Sign out on this device" })).toBeDisabled();
  expect(screen.getByRole("menu")).toBeInTheDocument();
  release.resolve(null);
  await screen.findByRole("button", { name: "Sign in to Quorvane" });
  expect(store.getState()).toMatchObject({ notice: SIGNED_OUT_NOTICE, githubUser: undefined });
  expect(screen.queryByRole("menu")).not.toBeInTheDocument();
});

test("a failed sign-out is an error toast, shows no notice and closes the menu", async () => {
  fakeShell.fail("github_sign_out", "The system keyring refused the request.");
  const user = show(octo);
  await user.click(screen.getByRole("button", { name: "@octo" }));
  await user.click(screen.getByRole("menuitem", { name: "Sign out on this device" }));
  await waitFor(() => expect(store.getState().error).toBe("The system keyring refused the request."));
  expect(store.getState().notice).toBeUndefined();
  expect(screen.queryByRole("menu")).not.toBeInTheDocument();
  expect(screen.getByRole("button", { name: "@octo" })).toBeInTheDocument();
});

test("the sign-out item is disabled while the store is busy", async () => {
  const user = show(octo, { busy: true });
  await user.click(screen.getByRole("button", { name: "@octo" }));
  expect(screen.getByRole("menuitem", { name: "Sign out on this device" })).toBeDisabled();
  expect(screen.getByRole("menuitem", { name: "Manage account" })).toHaveFocus();
});
