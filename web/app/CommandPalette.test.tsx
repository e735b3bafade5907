import { fakeShell } from "../core/native-fake";
import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { CommandPalette, matchingEntries } from "./CommandPalette";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

beforeEach(() => {
  fakeShell.reset();
  store = testStore({ commandPalette: true, page: "settings" });
});

test.each([
  ["set", ["Settings"]],
  ["  SeT ", ["Settings"]],
  ["o", ["Workspace", "Models", "Repositories", "History", "Open project", "New conversation"]],
  ["", ["Workspace", "Chat", "Models", "Agent team", "Repositories", "History", "Usage", "Settings", "Open project", "New conversation"]],
  ["zzz", []],
])("the query %j lists %j", (query, labels) => {
  expect(matchingEntries(query).map((entry) => entry.label)).toEqual(labels);
});

test("typing filters the list by label, and a miss shows the trimmed query", async () => {
  const user = userEvent.setup();
  renderWithStore(<CommandPalette />, store);
  const dialog = screen.getByRole("dialog", { name: "Go somewhere" });
  await user.type(within(dialog).getByRole("textbox", { name: "Search commands and pages" }), "o");
  const entries = within(dialog)
    .getAllByRole("button")
    .filter((button) => button.getAttribute("aria-label") !== "Close dialog");
  expect(entries.map((button) => button.textContent)).toEqual([
    "Workspace",
    "Models",
    "Repositories",
    "History",
    "Open projectCtrl O",
    "New conversationCtrl N",
  ]);
  await user.clear(within(dialog).getByRole("textbox"));
  await user.type(within(dialog).getByRole("textbox"), "  nowhere {Enter}");
  expect(within(dialog).getByText("Nothing matches “nowhere”.")).toBeInTheDocument();
  expect(store.getState()).toMatchObject({ page: "settings", commandPalette: true });
});

test("Enter with an empty query runs the first entry and closes the palette", async () => {
  const user = userEvent.setup();
  renderWithStore(<CommandPalette />, store);
  await user.type(screen.getByRole("textbox", { name: "Search commands and pages" }), "{Enter}");
  expect(store.getState()).toMatchObject({ page: "workspace", commandPalette: false });
});

test("Escape closes the palette and clears the query", async () => {
  const user = userEvent.setup();
  const { rerender } = renderWithStore(<CommandPalette />, store);
  await user.type(screen.getByRole("textbox"), "mod");
  await user.keyboard("{Escape}");
  expect(store.getState().commandPalette).toBe(false);
  act(() => store.getState().set({ commandPalette: true }));
  rerender(<CommandPalette />);
  expect(await screen.findByRole("textbox")).toHaveValue("");
});
