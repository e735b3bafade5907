import { fakeShell } from "../core/native-fake";
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ProviderCard } from "./ProviderCard";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

let stored: { key?: string; sessionOnly?: boolean };

beforeEach(() => {
  fakeShell.reset();
  store = testStore();
  stored = {};
  fakeShell
    .on("credential_set", (args) => {
      stored = { key: args.key as string, sessionOnly: args.sessionOnly as boolean };
      return null;
    })
    .on("credential_status", () => ({ github: false, nvidia: false, openrouter: stored.key !== undefined }))
    .on("credential_storage", () => ({
      github: "keychain",
      nvidia: "keychain",
      openrouter: stored.sessionOnly ? "session" : "keychain",
    }))
    .answer("models_list", [])
    .answer("provider_test", { ok: true, models: 12 });
});

test("connect stores the key as typed, tests it and reports the catalogue size", async () => {
  const user = userEvent.setup();
  renderWithStore(<ProviderCard provider="openrouter" />, store);
  expect(screen.getByText("Not connected")).toBeInTheDocument();
  await user.selectOptions(screen.getByRole("combobox", { name: "OpenRouter key storage" }), "session");
  expect(screen.getByText("This key will be cleared when Quorvane quits.")).toBeInTheDocument();
  await user.type(screen.getByLabelText("OpenRouter API key"), " sk-or-v1-abc123def456 ");
  await user.click(screen.getByRole("button", { name: "Connect" }));
  expect(await screen.findByText("Connection verified · 12 models available")).toBeInTheDocument();
  expect(fakeShell.calls("credential_set")).toEqual([
    { provider: "openrouter", key: " sk-or-v1-abc123def456 ", sessionOnly: true },
  ]);
  expect(fakeShell.commands().filter((cmd) => cmd === "credential_set" || cmd === "provider_test")).toEqual([
    "credential_set",
    "provider_test",
  ]);
  expect(screen.getByLabelText("OpenRouter API key")).toHaveValue("");
  expect(screen.getByRole("button", { name: "Test connection" })).toBeEnabled();
  expect(screen.getByText("Session key")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "Clear session key" })).toBeInTheDocument();
  expect(
    screen.getByText("Held in memory until Quorvane quits. Any previously saved key remains in the system keyring."),
  ).toBeInTheDocument();
});

test("a blank key skips storing and a failed test shows inline, not as a toast", async () => {
  const user = userEvent.setup();
  fakeShell.fail("provider_test", "Error: Connect this provider in Settings first.");
  renderWithStore(<ProviderCard provider="nvidia" />, store);
  expect(screen.getByRole("button", { name: "Connect" })).toBeDisabled();
  await user.type(screen.getByLabelText("NVIDIA API key"), "   ");
  await user.click(screen.getByRole("button", { name: "Connect" }));
  expect(await screen.findByRole("alert")).toHaveTextContent("Connect this provider in Settings first.");
  expect(fakeShell.calls("credential_set")).toHaveLength(0);
  expect(store.getState().error).toBeUndefined();
});

test("a refused key shows its error inline", async () => {
  const user = userEvent.setup();
  fakeShell.fail("credential_set", "Enter a valid API key.");
  renderWithStore(<ProviderCard provider="openrouter" />, store);
  await user.type(screen.getByLabelText("OpenRouter API key"), "short");
  await user.click(screen.getByRole("button", { name: "Connect" }));
  expect(await screen.findByRole("alert")).toHaveTextContent("Enter a valid API key.");
  expect(fakeShell.calls("provider_test")).toHaveLength(0);
  expect(screen.getByLabelText("OpenRouter API key")).toHaveValue("short");
});

test("a failed disconnect goes to the toast and leaves the card's own error", async () => {
  const user = userEvent.setup();
  stored = { key: "stored-key-123" };
  store.setState({ credentials: { openrouter: true }, credentialStorage: { openrouter: "keychain" } });
  fakeShell.fail("provider_test", "Model catalog returned HTTP 401. Check credentials and provider availability.");
  fakeShell.fail("credential_delete", "The keyring refused to delete the item.");
  renderWithStore(<ProviderCard provider="openrouter" />, store);
  expect(screen.getByText("Key saved")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Test connection" }));
  await screen.findByRole("alert");
  await user.click(screen.getByRole("button", { name: "Disconnect" }));
  await waitFor(() => expect(store.getState().error).toBe("The keyring refused to delete the item."));
  expect(screen.getByRole("alert")).toHaveTextContent("Model catalog returned HTTP 401.");
});
