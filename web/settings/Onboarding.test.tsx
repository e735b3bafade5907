import { deferred, fakeShell } from "../core/native-fake";
import { act, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import Onboarding from "./Onboarding";
import { ONBOARDING_STEP_KEY } from "./onboarding-step";
import { renderWithStore, testStore } from "../kit/testing";
import { defaultSettings } from "../core/settings";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

beforeEach(() => {
  fakeShell.reset();
  fakeShell.answer("settings_save", null);
  localStorage.clear();
  store = testStore({ onboardingOpen: true });
});

test("a stored step of 3 opens on the ground rules with the earlier steps checked", () => {
  localStorage.setItem(ONBOARDING_STEP_KEY, "3");
  renderWithStore(<Onboarding />, store);
  expect(screen.getByRole("heading", { level: 1, name: "A few ground rules." })).toBeInTheDocument();
  expect(screen.getByText("4 / 5")).toBeInTheDocument();
  const done = screen.getAllByRole("button").filter((button) => button.classList.contains("done"));
  expect(done.map((button) => button.textContent)).toEqual(["Welcome", "Providers", "Models"]);
});

test.each(["7", "2.5", "abc", "", "-1"])("a stored step of %j opens on the welcome step", (stored) => {
  localStorage.setItem(ONBOARDING_STEP_KEY, stored);
  renderWithStore(<Onboarding />, store);
  expect(screen.getByRole("heading", { level: 1, name: "Your code. Your control." })).toBeInTheDocument();
});

test("moving between steps is remembered; closing keeps the step", async () => {
  const user = userEvent.setup();
  renderWithStore(<Onboarding />, store);
  await user.click(screen.getByRole("button", { name: /Continue/ }));
  await user.click(screen.getByRole("button", { name: /Continue/ }));
  expect(localStorage.getItem(ONBOARDING_STEP_KEY)).toBe("2");
  await user.click(screen.getByRole("button", { name: "Back" }));
  expect(localStorage.getItem(ONBOARDING_STEP_KEY)).toBe("1");
  await user.keyboard("{Escape}");
  expect(store.getState().onboardingOpen).toBe(false);
  expect(localStorage.getItem(ONBOARDING_STEP_KEY)).toBe("1");
});

test("the free-only switch never lifts the lock from here", async () => {
  const user = userEvent.setup();
  localStorage.setItem(ONBOARDING_STEP_KEY, "2");
  renderWithStore(<Onboarding />, store);
  await user.click(screen.getByRole("switch", { name: "Only show and use free AI models" }));
  expect(store.getState().notice).toBe("Paid catalog settings are available in Settings → Models.");
  expect(screen.getByRole("switch", { name: "Only show and use free AI models" })).toBeChecked();
  expect(fakeShell.calls("settings_save")).toHaveLength(0);
});

test("manual routing shows the first mode without saving anything", () => {
  localStorage.setItem(ONBOARDING_STEP_KEY, "2");
  store.setState({ settings: { ...defaultSettings, routing: "manual" } });
  renderWithStore(<Onboarding />, store);
  expect(screen.getByRole("combobox", { name: "Default mode" })).toHaveDisplayValue("Quorvane Smart Free Auto");
  expect(fakeShell.calls("settings_save")).toHaveLength(0);
});

test("a failed finish stays on the last step with the step remembered", async () => {
  const user = userEvent.setup();
  const answer = deferred();
  fakeShell.on("settings_save", () => answer.promise);
  localStorage.setItem(ONBOARDING_STEP_KEY, "4");
  renderWithStore(<Onboarding />, store);
  await user.click(screen.getByRole("button", { name: /Let’s get to work/ }));
  await act(async () => answer.reject("database is locked"));
  await waitFor(() => expect(store.getState().error).toBe("database is locked"));
  expect(store.getState().onboardingOpen).toBe(true);
  expect(screen.getByRole("heading", { level: 1, name: "Ready when you are." })).toBeInTheDocument();
  expect(localStorage.getItem(ONBOARDING_STEP_KEY)).toBe("4");
});

test("finishing saves the introduction as done and forgets the step", async () => {
  const user = userEvent.setup();
  localStorage.setItem(ONBOARDING_STEP_KEY, "4");
  renderWithStore(<Onboarding />, store);
  await user.click(screen.getByRole("button", { name: /Let’s get to work/ }));
  await waitFor(() => expect(store.getState().onboardingOpen).toBe(false));
  expect(fakeShell.calls("settings_save")).toEqual([{ settings: { ...defaultSettings, onboarding: true }, confirmPaid: false }]);
  expect(localStorage.getItem(ONBOARDING_STEP_KEY)).toBeNull();
});

test("Connect GitHub closes on the repositories page without finishing", async () => {
  const user = userEvent.setup();
  localStorage.setItem(ONBOARDING_STEP_KEY, "4");
  renderWithStore(<Onboarding />, store);
  await user.click(screen.getByRole("button", { name: "Connect GitHub" }));
  expect(store.getState()).toMatchObject({ onboardingOpen: false, page: "repositories" });
  expect(fakeShell.calls("settings_save")).toHaveLength(0);
  expect(localStorage.getItem(ONBOARDING_STEP_KEY)).toBe("4");
});
