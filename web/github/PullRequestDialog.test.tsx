import { answerGithub, fakeGithub, fakeShell, flush, type FakeGithub } from "../core/native-fake";
import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";
import { PULL_REQUEST_CREATED } from "./PullRequestDialog";
import RepositoriesPage from "./RepositoriesPage";
import type { GithubRepository } from "./repositories";

let store: AppStoreApi;
let github: FakeGithub;

function repository(full_name: string, patch: Partial<GithubRepository> = {}): GithubRepository {
  const name = full_name.split("/")[1] ?? full_name;
  return {
    id: full_name.length,
    name,
    full_name,
    private: false,
    description: null,
    language: "C++",
    updated_at: "2026-03-04T10:00:00Z",
    default_branch: "trunk",
    permissions: { push: true },
    ...patch,
  };
}

beforeEach(() => {
  fakeShell.reset();
  github = answerGithub(
    fakeShell,
    fakeGithub({
      user: { id: 4242, login: "octo", name: "Octo Cat" },
      repositories: [repository("octo/repo"), repository("octo/docs", { permissions: { push: false } })],
    }),
  );
  fakeShell.answer("plugin:opener|open_url", null);
  store = testStore({ page: "repositories", githubUser: github.user, credentials: { github: true } });
});

async function showRepository(fullName: string) {
  const user = userEvent.setup();
  renderWithStore(<RepositoriesPage />, store);
  await user.click(await screen.findByRole("button", { name: new RegExp(`^${fullName}`) }));
  return { user, detail: screen.getByRole("region", { name: fullName }) };
}

async function openDialog(user: ReturnType<typeof userEvent.setup>, detail: HTMLElement) {
  await user.click(within(detail).getByRole("button", { name: "Create draft pull request" }));
  return screen.getByRole("dialog", { name: "Open a draft pull request" });
}

const field = (dialog: HTMLElement, name: string) => within(dialog).getByRole("textbox", { name });
const createButton = (dialog: HTMLElement) => within(dialog).getByRole("button", { name: "Create draft pull request" });

test("only a repository the user may push to offers a pull request", async () => {
  const { user } = await showRepository("octo/docs");
  expect(within(screen.getByRole("region", { name: "octo/docs" })).queryByRole("button", { name: "Create draft pull request" })).toBeNull();
  await user.click(screen.getByRole("button", { name: /^octo\/repo/ }));
  const detail = await screen.findByRole("region", { name: "octo/repo" });
  expect(await within(detail).findByRole("button", { name: "Create draft pull request" })).toBeInTheDocument();
});

test("the fields, the read-only base branch and when the button is disabled", async () => {
  const { user, detail } = await showRepository("octo/repo");
  const dialog = await openDialog(user, detail);
  expect(within(dialog).getByText("Push your feature branch first. Quorvane never merges pull requests.")).toBeInTheDocument();
  expect(field(dialog, "Title")).toHaveValue("");
  expect(field(dialog, "Head branch")).toHaveValue("quorvane/");
  const base = field(dialog, "Base branch");
  expect(base).toHaveValue("trunk");
  expect(base).toHaveAttribute("readonly");
  await user.type(base, "x");
  expect(base).toHaveValue("trunk");
  const description = field(dialog, "Description and verification");
  expect(description).toHaveAttribute("rows", "6");
  expect(description).toHaveAttribute("placeholder", "What changed, why, and what tests actually ran…");

  const cases: [string, string, boolean][] = [
    ["", "quorvane/parser", false],
    ["Add the parser", "quorvane/parser", true],
    ["Add the parser", "feature/parser", false],
    ["Add the parser", "Quorvane/parser", false],
    ["Add the parser", "quorvane/", true],
  ];
  for (const [title, head, enabled] of cases) {
    await user.clear(field(dialog, "Title"));
    if (title !== "") await user.type(field(dialog, "Title"), title);
    await user.clear(field(dialog, "Head branch"));
    await user.type(field(dialog, "Head branch"), head);
    expect([title, head, createButton(dialog).hasAttribute("disabled")]).toEqual([title, head, !enabled]);
  }
});

test("what was typed stays after the dialog is closed and opened again", async () => {
  const { user, detail } = await showRepository("octo/repo");
  let dialog = await openDialog(user, detail);
  await user.type(field(dialog, "Title"), "Draft it");
  await user.type(field(dialog, "Head branch"), "docs");
  await user.type(field(dialog, "Description and verification"), "ctest ran");
  await user.click(within(dialog).getByRole("button", { name: "Close dialog" }));
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  dialog = await openDialog(user, detail);
  expect(field(dialog, "Title")).toHaveValue("Draft it");
  expect(field(dialog, "Head branch")).toHaveValue("quorvane/docs");
  expect(field(dialog, "Description and verification")).toHaveValue("ctest ran");
});

test("a created draft closes the dialog, says so and opens the pull request in the browser", async () => {
  const { user, detail } = await showRepository("octo/repo");
  const dialog = await openDialog(user, detail);
  await user.type(field(dialog, "Title"), "Add the parser");
  await user.type(field(dialog, "Head branch"), "parser");
  await user.click(createButton(dialog));
  await act(() => flush());
  expect(github.pulls).toEqual([{ repo: "octo/repo", title: "Add the parser", body: "", head: "quorvane/parser", base: "trunk" }]);
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  expect(store.getState().notice).toBe(PULL_REQUEST_CREATED);
  expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: "https://github.com/octo/repo/pull/1" }]);
});

test("a refusal is reported, the dialog stays and the button can be pressed again", async () => {
  github.pullRefusal = "GitHub rejected the pull request: HTTP 422. Push the feature branch first.";
  const { user, detail } = await showRepository("octo/repo");
  const dialog = await openDialog(user, detail);
  await user.type(field(dialog, "Title"), "Add the parser");
  await user.type(field(dialog, "Head branch"), "parser");
  await user.click(createButton(dialog));
  await act(() => flush());
  expect(store.getState().error).toBe("GitHub rejected the pull request: HTTP 422. Push the feature branch first.");
  expect(screen.getByRole("dialog", { name: "Open a draft pull request" })).toBeInTheDocument();
  expect(createButton(dialog)).toBeEnabled();
  expect(fakeShell.calls("plugin:opener|open_url")).toEqual([]);
});

test("an address the link opener refuses is reported after the draft was created", async () => {
  fakeShell.answer("github_create_pr", { html_url: "javascript:alert(1)", number: 3 });
  const { user, detail } = await showRepository("octo/repo");
  const dialog = await openDialog(user, detail);
  await user.type(field(dialog, "Title"), "Add the parser");
  await user.type(field(dialog, "Head branch"), "parser");
  await user.click(createButton(dialog));
  await act(() => flush());
  expect(fakeShell.calls("plugin:opener|open_url")).toEqual([]);
  expect(store.getState().error).toBeTruthy();
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
});
