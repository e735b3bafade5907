import { deferred, fakeShell } from "../core/native-fake";
import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { HomePage, validProjectName } from "./HomePage";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

beforeEach(() => {
  fakeShell.reset();
  store = testStore();
});

test.each([
  ["", false],
  ["my project", false],
  ["my.project", false],
  ["my/project", false],
  ["über", false],
  ["---", true],
  ["my_next-project2", true],
])("the project name %j is valid: %s", (name, valid) => {
  expect(validProjectName(name)).toBe(valid);
});

test("the checklist counts connected providers", () => {
  const { rerender } = renderWithStore(<HomePage />, store);
  expect(screen.getByText("0 / 2 ready")).toBeInTheDocument();
  expect(screen.getByText("Bring your own AI")).toBeInTheDocument();
  act(() => store.setState({ credentials: { openrouter: true } }));
  rerender(<HomePage />);
  expect(screen.getByText("1 / 2 ready")).toBeInTheDocument();
  expect(screen.getByText("Your providers are connected")).toBeInTheDocument();
});

test("a new project asks for a valid name, then for its location; a cancelled picker closes the dialog", async () => {
  const user = userEvent.setup();
  const picker = deferred<null>();
  fakeShell.on("workspace_open", () => picker.promise);
  renderWithStore(<HomePage />, store);
  await user.click(screen.getByRole("button", { name: "Start from scratch" }));
  const name = screen.getByRole("textbox", { name: "Project name" });
  expect(name).toHaveFocus();
  const submit = screen.getByRole("button", { name: "Choose location" });
  await user.type(name, "my app");
  expect(submit).toBeDisabled();
  await user.clear(name);
  await user.type(name, "my-app{Enter}");
  expect(fakeShell.calls("workspace_open")).toEqual([{ newName: "my-app" }]);
  await act(async () => picker.resolve(null));
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  expect(store.getState().workspace).toBeUndefined();
});

test("a failed folder creation keeps the dialog open with its name and shows the error", async () => {
  const user = userEvent.setup();
  fakeShell.fail("workspace_open", "Use letters, digits, dashes, or underscores for a project name.");
  renderWithStore(<HomePage />, store);
  await user.click(screen.getByRole("button", { name: "Start from scratch" }));
  await user.type(screen.getByRole("textbox", { name: "Project name" }), "x{Enter}");
  expect(await screen.findByRole("dialog", { name: "A fresh start" })).toBeInTheDocument();
  expect(screen.getByRole("textbox", { name: "Project name" })).toHaveValue("x");
  expect(store.getState().error).toBe("Use letters, digits, dashes, or underscores for a project name.");
});
