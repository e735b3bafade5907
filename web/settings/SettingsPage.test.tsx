import { deferred, fakeShell, flush } from "../core/native-fake";
import { fireEvent, screen, within, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import SettingsPage from "./SettingsPage";
import { ModelSettings } from "../models/ModelSettings";
import { freeModel, renderWithStore, testStore } from "../kit/testing";
import { defaultSettings } from "../core/settings";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

function savedSettings() {
  return fakeShell.calls("settings_save").map((args) => args.settings as Record<string, unknown>);
}

async function openCategory(name: string) {
  const user = userEvent.setup();
  renderWithStore(<SettingsPage panels={{ models: ModelSettings }} />, store);
  await user.click(within(screen.getByRole("navigation", { name: "Settings categories" })).getByRole("button", { name }));
  return user;
}

beforeEach(() => {
  fakeShell.reset();
  fakeShell.answer("settings_save", null);
  store = testStore({ credentials: { github: true }, models: [freeModel("openai/gpt-oss-20b", "GPT OSS 20B")] });
});

test("the page opens on Providers, with the eight categories in order", () => {
  renderWithStore(<SettingsPage panels={{ models: ModelSettings }} />, store);
  const nav = screen.getByRole("navigation", { name: "Settings categories" });
  expect(within(nav).getAllByRole("button").map((button) => button.textContent)).toEqual([
    "General",
    "Providers",
    "Models",
    "Agents",
    "GitHub",
    "Editor",
    "Privacy",
    "Shortcuts",
  ]);
  expect(within(nav).getByRole("button", { name: "Providers" })).toHaveAttribute("aria-current", "true");
  expect(screen.getByRole("heading", { name: "Bring your own AI" })).toBeInTheDocument();
});

test("turning the free-only lock off saves nothing until Show paid models confirms it", async () => {
  const user = await openCategory("Models");
  await user.click(screen.getByRole("switch", { name: "Free-only lock" }));
  const dialog = screen.getByRole("dialog", { name: "Show the paid model catalog?" });
  expect(savedSettings()).toEqual([]);
  await user.click(within(dialog).getByRole("button", { name: "Keep free-only lock" }));
  expect(savedSettings()).toEqual([]);
  expect(store.getState().settings.freeOnly).toBe(true);
  await user.click(screen.getByRole("switch", { name: "Free-only lock" }));
  await user.click(screen.getByRole("button", { name: "Show paid models" }));
  await screen.findByRole("switch", { name: "Free-only lock", checked: false });
  expect(fakeShell.calls("settings_save")).toEqual([{ settings: { ...defaultSettings, freeOnly: false }, confirmPaid: true }]);
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
});

test("a refused unlock keeps the dialog open and shows the error", async () => {
  fakeShell.fail("settings_save", "Confirm possible provider charges before unlocking paid models.");
  const user = await openCategory("Models");
  await user.click(screen.getByRole("switch", { name: "Free-only lock" }));
  await user.click(screen.getByRole("button", { name: "Show paid models" }));
  await screen.findByRole("dialog", { name: "Show the paid model catalog?" });
  await waitFor(() => expect(store.getState().error).toBe("Confirm possible provider charges before unlocking paid models."));
});

test("the preferred list keeps keys whose model is not loaded and offers only unpreferred eligible models", async () => {
  store.setState({
    settings: { ...defaultSettings, preferred: ["nvidia:gone/model", "openrouter:openai/gpt-oss-20b"] },
    models: [freeModel("openai/gpt-oss-20b", "GPT OSS 20B"), freeModel("deepseek/deepseek-chat", "DeepSeek Chat")],
  });
  const user = await openCategory("Models");
  expect(screen.getByText("nvidia:gone/model", { selector: "strong" })).toBeInTheDocument();
  expect(screen.getByText("GPT OSS 20B")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "Move nvidia:gone/model up" })).toBeDisabled();
  const add = screen.getByRole("combobox", { name: "Add a preference" });
  expect(within(add).getAllByRole("option").map((option) => option.textContent)).toEqual([
    "Choose an eligible model…",
    "DeepSeek Chat",
  ]);
  await user.click(screen.getByRole("button", { name: "Move openrouter:openai/gpt-oss-20b up" }));
  expect(savedSettings().at(-1)?.preferred).toEqual(["openrouter:openai/gpt-oss-20b", "nvidia:gone/model"]);
  await user.selectOptions(add, "openrouter:deepseek/deepseek-chat");
  expect(savedSettings().at(-1)?.preferred).toEqual([
    "openrouter:openai/gpt-oss-20b",
    "nvidia:gone/model",
    "openrouter:deepseek/deepseek-chat",
  ]);
  expect(add).toHaveValue("");
});

describe("preferred-model changes made before the previous save answers build on it", () => {
  const gpt = "openrouter:openai/gpt-oss-20b";
  const deepseek = "openrouter:deepseek/deepseek-chat";
  const llama = "openrouter:meta-llama/llama-3.3-70b-instruct";
  const add = (key: string) => (user: ReturnType<typeof userEvent.setup>) =>
    user.selectOptions(screen.getByRole("combobox", { name: "Add a preference" }), key);
  const press = (label: string) => (user: ReturnType<typeof userEvent.setup>) =>
    user.click(screen.getByRole("button", { name: label }));

  test.each([
    ["two additions keep both", [gpt], [add(deepseek), add(llama)], [gpt, deepseek, llama]],
    ["a removal stays removed after an addition", [gpt, deepseek], [press(`Remove ${gpt}`), add(llama)], [deepseek, llama]],
    ["an addition survives a move", [gpt, deepseek], [add(llama), press(`Move ${gpt} down`)], [deepseek, gpt, llama]],
    ["a model added twice is listed once", [], [add(llama), add(llama)], [llama]],
  ])("%s", async (_name, start, changes, expected) => {
    store.setState({
      settings: { ...defaultSettings, preferred: start },
      models: [
        freeModel("openai/gpt-oss-20b", "GPT OSS 20B"),
        freeModel("deepseek/deepseek-chat", "DeepSeek Chat"),
        freeModel("meta-llama/llama-3.3-70b-instruct", "Llama 3.3 70B"),
      ],
    });
    const held = deferred<null>();
    fakeShell.on("settings_save", () => (fakeShell.calls("settings_save").length === 1 ? held.promise : null));
    const user = await openCategory("Models");
    // Every change is made while the first save is still on its way, on
    // the list as the page drew it before any save answered.
    for (const change of changes) await change(user);
    held.resolve(null);
    await waitFor(() => expect(savedSettings()).toHaveLength(changes.length));
    await waitFor(() => expect(store.getState().settings.preferred).toEqual(expected));
    expect(savedSettings().at(-1)?.preferred).toEqual(expected);
    expect(store.getState().error).toBeUndefined();
  });
});

test.each(["0", "101", ""])("iterations %j save nothing", async (typed) => {
  await openCategory("Agents");
  fireEvent.change(screen.getByRole("spinbutton", { name: "Maximum tool iterations per agent" }), {
    target: { value: typed },
  });
  await flush();
  expect(savedSettings()).toEqual([]);
  expect(store.getState().error).toBeUndefined();
});

test("an in-range iteration count saves only that key", async () => {
  const user = await openCategory("Agents");
  const field = screen.getByRole("spinbutton", { name: "Maximum tool iterations per agent" });
  await user.clear(field);
  await user.type(field, "7");
  await waitFor(() => expect(store.getState().settings.maxIterations).toBe(7));
  expect(fakeShell.calls("settings_save")).toEqual([{ settings: { ...defaultSettings, maxIterations: 7 }, confirmPaid: false }]);
});

// A fraction is in range for the page; the native record check refuses it.
test.each(["2.5", "99.99"])("iterations %j are refused by the save, shown, and the field shows the stored count", async (typed) => {
  const refusal = `invalid args \`settings\` for command \`settings_save\`: invalid type: floating point \`${typed}\`, expected u32`;
  fakeShell.fail("settings_save", refusal);
  await openCategory("Agents");
  const field = screen.getByRole("spinbutton", { name: "Maximum tool iterations per agent" });
  fireEvent.change(field, { target: { value: typed } });
  await waitFor(() => expect(store.getState().error).toBe(refusal));
  expect(savedSettings()).toEqual([{ ...defaultSettings, maxIterations: Number(typed) }]);
  await waitFor(() => expect(field).toHaveValue(defaultSettings.maxIterations));
  expect(store.getState().settings.maxIterations).toBe(defaultSettings.maxIterations);
});

test("a refused sign-in method leaves the selector, and the App form saved later, on the stored method", async () => {
  fakeShell.fail("settings_save", "The settings could not be saved.");
  const user = await openCategory("GitHub");
  const method = screen.getByRole("combobox", { name: "Sign-in method" });
  await user.selectOptions(method, "device");
  await waitFor(() => expect(store.getState().error).toBe("The settings could not be saved."));
  await flush();
  expect(method).toHaveValue("loopback");
  fakeShell.answer("settings_save", null);
  await user.click(screen.getByRole("button", { name: "Save App configuration" }));
  await waitFor(() => expect(store.getState().notice).toBe("GitHub App settings saved."));
  expect(savedSettings().at(-1)).toEqual({ ...defaultSettings, githubAuthMode: "loopback" });
  expect(store.getState().settings.githubAuthMode).toBe("loopback");
});

test("changing the sign-in method saves only that key; unsaved form edits stay unsaved", async () => {
  const user = await openCategory("GitHub");
  const url = screen.getByRole("textbox", { name: "Cloudflare GitHub service URL" });
  await user.clear(url);
  await user.type(url, "https://other.example.com");
  await user.selectOptions(screen.getByRole("combobox", { name: "Sign-in method" }), "device");
  await waitFor(() => expect(store.getState().settings.githubAuthMode).toBe("device"));
  expect(savedSettings()).toEqual([{ ...defaultSettings, githubAuthMode: "device" }]);
  expect(url).toHaveValue("https://other.example.com");
});

test("loading from the Worker stops when the form cannot be saved", async () => {
  fakeShell.fail(
    "settings_save",
    "The GitHub service URL must be an https:// address without credentials, a query, or a fragment.",
  );
  const user = await openCategory("GitHub");
  await user.click(screen.getByRole("button", { name: "Load configuration from Worker" }));
  await waitFor(() =>
    expect(store.getState().error).toBe(
      "The GitHub service URL must be an https:// address without credentials, a query, or a fragment.",
    ),
  );
  expect(fakeShell.calls("github_service_config")).toHaveLength(0);
});

test("the loaded Worker configuration replaces the settings and the form", async () => {
  fakeShell.answer("github_service_config", { ...defaultSettings, githubClientId: "Iv23liFromWorker0001", githubAppSlug: "worker-app" });
  const user = await openCategory("GitHub");
  await user.click(screen.getByRole("button", { name: "Load configuration from Worker" }));
  expect(await screen.findByDisplayValue("Iv23liFromWorker0001")).toBeInTheDocument();
  expect(store.getState()).toMatchObject({
    notice: "Public GitHub App configuration loaded.",
    settings: { githubAppSlug: "worker-app" },
  });
  // The form is stored first, so the service is asked at the address the user typed.
  expect(fakeShell.commands().filter((name) => name !== "credential_status" && name !== "credential_storage")).toEqual([
    "settings_save",
    "github_service_config",
  ]);
});

test("saving the App form stores its four values over the settings, then confirms", async () => {
  const user = await openCategory("GitHub");
  const slug = screen.getByRole("textbox", { name: "GitHub App slug" });
  await user.clear(slug);
  await user.type(slug, "my-app");
  expect(savedSettings()).toEqual([]);
  await user.click(screen.getByRole("button", { name: "Save App configuration" }));
  await waitFor(() => expect(store.getState().notice).toBe("GitHub App settings saved."));
  expect(savedSettings()).toEqual([{ ...defaultSettings, githubAppSlug: "my-app" }]);
});

test("disconnecting the local credentials signs out without closing the cloud workspace", async () => {
  let github = true;
  fakeShell
    .on("github_sign_out", () => {
      github = false;
      return null;
    })
    .on("credential_status", () => ({ github, nvidia: false, openrouter: false }))
    .answer("credential_storage", { github: "session", nvidia: "session", openrouter: "session" });
  const closeCloud = vi.fn(async () => {});
  store.setState({ closeCloud, githubUser: { id: 1, login: "octo" } });
  const user = await openCategory("GitHub");
  await user.click(screen.getByRole("button", { name: "Disconnect local GitHub credentials" }));
  await waitFor(() =>
    expect(store.getState().notice).toBe(
      "Local GitHub credentials removed. Revoke the App on GitHub to remove server-side access.",
    ),
  );
  expect(store.getState().githubUser).toBeUndefined();
  expect(closeCloud).not.toHaveBeenCalled();
  expect(screen.queryByRole("button", { name: "Disconnect local GitHub credentials" })).not.toBeInTheDocument();
});

test("the shortcut list prints the Linux modifier", async () => {
  await openCategory("Shortcuts");
  expect(screen.getByText("Ctrl + 1 – 5")).toBeInTheDocument();
  expect(screen.getByText("Ctrl + `")).toBeInTheDocument();
  expect(screen.getByText("Shift + Esc")).toBeInTheDocument();
});
