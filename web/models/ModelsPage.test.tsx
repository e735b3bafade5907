import { fakeShell, flush } from "../core/native-fake";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import ModelsPage from "./ModelsPage";
import { formatContext } from "./library";
import { defaultSettings, type Settings } from "../core/settings";
import { renderWithStore, testStore } from "../kit/testing";
import type { ModelRecord } from "../core/types";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

function record(id: string, name: string, patch: Partial<ModelRecord> = {}): ModelRecord {
  return {
    id,
    name,
    provider: "openrouter",
    family: "",
    description: "",
    context: 131072,
    capabilities: ["tools"],
    pricing: { prompt: "0", completion: "0" },
    verifiedAt: Date.now(),
    access: "free",
    ...patch,
  };
}

const free = record("openai/gpt-oss-20b", "GPT OSS 20B", {
  capabilities: ["tools", "reasoning"],
  description: "x".repeat(150),
});
const chat = record("google/gemma-3-27b-it", "Gemma 3 27B", { capabilities: [], context: 16384 });
const paid = record("openai/gpt-4o", "GPT-4o", {
  pricing: { prompt: "0.0000025", completion: "0.00001" },
  access: "paid",
  capabilities: ["tools", "vision"],
});
const unknown = record("deepseek/deepseek-chat", "DeepSeek Chat", { pricing: null, access: "unknown" });
const nemotron = record("nvidia/nemotron-super", "Nemotron Super", { provider: "nvidia", pricing: {}, access: "developer" });

function saved(): Record<string, unknown>[] {
  return fakeShell.calls("settings_save").map((args) => args.settings as Record<string, unknown>);
}

function show(models: ModelRecord[], settings: Partial<Settings> = {}) {
  store = testStore({ models, settings: { ...defaultSettings, ...settings }, credentials: { openrouter: true } });
  const user = userEvent.setup();
  renderWithStore(<ModelsPage />, store);
  return user;
}

function rowOf(name: string): HTMLElement {
  return screen.getByText(name).closest<HTMLElement>(".model-row")!;
}

function listedNames(): string[] {
  return [...document.querySelectorAll(".model-row strong")].map((element) => element.textContent ?? "");
}

beforeEach(() => {
  fakeShell.reset();
  fakeShell.answer("settings_save", null);
});

test("with the free-only lock on only eligible records are listed, and a fresh catalogue is not read again", async () => {
  show([free, paid, unknown, nemotron, chat]);
  expect(listedNames()).toEqual(["GPT OSS 20B", "Gemma 3 27B"]);
  expect(screen.getByText("2 models")).toBeInTheDocument();
  expect(screen.getByText("Free-only lock is on.")).toBeInTheDocument();
  await flush();
  expect(fakeShell.sent).toEqual([]);
});

test("with the lock off every supported record is listed; an ineligible one cannot be used and says why", () => {
  show([free, paid, unknown, nemotron, record("qwen/qwen3-32b", "Qwen")], { freeOnly: false });
  expect(listedNames()).toEqual(["GPT OSS 20B", "GPT-4o", "DeepSeek Chat", "Nemotron Super"]);
  expect(screen.getByText("The full catalog is visible.")).toBeInTheDocument();
  const row = rowOf("GPT-4o");
  expect(within(row).getByText("PAID")).toBeInTheDocument();
  expect(within(row).getByText("$2.50 / $10.00 per 1M")).toBeInTheDocument();
  expect(within(row).getByRole("button", { name: "Use GPT-4o" })).toBeEnabled();
  const nvidia = within(rowOf("Nemotron Super")).getByRole("button", { name: "Use Nemotron Super" });
  expect(nvidia).toBeDisabled();
  expect(nvidia).toHaveAttribute(
    "title",
    "Nemotron Super is hosted by NVIDIA. Confirm NVIDIA developer access in Settings → Providers to use it.",
  );
  expect(within(rowOf("Nemotron Super")).getByRole("img", { name: "NVIDIA" })).toBeInTheDocument();
  expect(within(rowOf("DeepSeek Chat")).getByRole("button", { name: "Use DeepSeek Chat" })).toHaveAttribute(
    "title",
    "DeepSeek Chat has unknown pricing.",
  );
});

test("a row shows family, id, a cut description, at most three capabilities and the context in thousands", () => {
  show([free, chat, record("openai/gpt-oss-120b", "Big", { capabilities: ["tools", "reasoning", "structured", "vision"] })]);
  const row = rowOf("GPT OSS 20B");
  expect(within(row).getByText("GPT")).toHaveClass("model-family");
  expect(within(row).getByText("openai/gpt-oss-20b")).toBeInTheDocument();
  const description = within(row).getByText("x".repeat(140));
  expect(description).toHaveAttribute("title", "x".repeat(150));
  expect(within(row).getByText("131k")).toBeInTheDocument();
  expect(within(row).getByText("FREE")).toBeInTheDocument();
  expect(within(rowOf("Gemma 3 27B")).getByText("Not advertised")).toBeInTheDocument();
  expect(within(rowOf("Gemma 3 27B")).getByText("16k")).toBeInTheDocument();
  expect([...rowOf("Big").querySelectorAll(".capabilities span")].map((chip) => chip.textContent)).toEqual([
    "tools",
    "reasoning",
    "structured",
  ]);
});

test.each([
  [999, "999"],
  [1000, "1k"],
  [1500, "2k"],
  [16384, "16k"],
  [131072, "131k"],
])("context %d shows as %s", (tokens, text) => {
  expect(formatContext(tokens)).toBe(text);
});

test("search, provider, family and tabs narrow the list together", async () => {
  const user = show([free, chat, paid, nemotron], { freeOnly: false, nvidiaDeveloperAccess: true });
  await user.type(screen.getByRole("searchbox", { name: "Search models" }), "GPT");
  expect(listedNames()).toEqual(["GPT OSS 20B", "GPT-4o"]);
  await user.click(screen.getByRole("button", { name: "Vision" }));
  expect(listedNames()).toEqual(["GPT-4o"]);
  expect(screen.getByRole("button", { name: "Vision" })).toHaveAttribute("aria-pressed", "true");
  await user.click(screen.getByRole("button", { name: "All models" }));
  await user.clear(screen.getByRole("searchbox", { name: "Search models" }));
  await user.selectOptions(screen.getByRole("combobox", { name: "Filter provider" }), "nvidia");
  expect(listedNames()).toEqual(["Nemotron Super"]);
  await user.selectOptions(screen.getByRole("combobox", { name: "Filter provider" }), "all");
  await user.selectOptions(screen.getByRole("combobox", { name: "Filter family" }), "Gemma");
  expect(listedNames()).toEqual(["Gemma 3 27B"]);
  expect(within(screen.getByRole("combobox", { name: "Filter family" })).getAllByRole("option").map((o) => o.textContent)).toEqual([
    "All families",
    "DeepSeek",
    "NVIDIA Nemotron",
    "Kimi",
    "GPT",
    "Gemma",
    "Meta Llama",
    "Microsoft",
  ]);
});

test("stars save the favourites list, and the Favorites tab lists only starred models", async () => {
  const user = show([free, chat], { favorites: ["openrouter:gone/model"] });
  await user.click(screen.getByRole("button", { name: "Favorites" }));
  expect(screen.getByText("No matching models.")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "All models" }));
  await user.click(screen.getByRole("button", { name: "Favorite Gemma 3 27B" }));
  await user.click(screen.getByRole("button", { name: "Favorite GPT OSS 20B" }));
  await waitFor(() => expect(saved()).toHaveLength(2));
  expect(saved().map((settings) => settings.favorites)).toEqual([
    ["openrouter:gone/model", "openrouter:google/gemma-3-27b-it"],
    ["openrouter:gone/model", "openrouter:google/gemma-3-27b-it", "openrouter:openai/gpt-oss-20b"],
  ]);
  await user.click(screen.getByRole("button", { name: "Favorites" }));
  expect(listedNames()).toEqual(["GPT OSS 20B", "Gemma 3 27B"]);
  await user.click(screen.getByRole("button", { name: "Unfavorite Gemma 3 27B" }));
  await waitFor(() => expect(listedNames()).toEqual(["GPT OSS 20B"]));
  expect(saved().at(-1)!.favorites).toEqual(["openrouter:gone/model", "openrouter:openai/gpt-oss-20b"]);
});

test("Use selects the model for manual routing and says whether it can run coding tasks", async () => {
  const user = show([free, chat]);
  await user.click(screen.getByRole("button", { name: "Use GPT OSS 20B" }));
  await waitFor(() => expect(store.getState().notice).toBe("Selected GPT OSS 20B."));
  expect(saved()).toEqual([{ ...defaultSettings, model: "openrouter:openai/gpt-oss-20b", routing: "manual" }]);
  const use = within(rowOf("GPT OSS 20B")).getByRole("button", { name: "Use GPT OSS 20B" });
  expect(use).toHaveAttribute("aria-pressed", "true");
  expect(use).not.toHaveTextContent("Use");
  await user.click(screen.getByRole("button", { name: "Use Gemma 3 27B" }));
  await waitFor(() =>
    expect(store.getState().notice).toBe(
      "Selected Gemma 3 27B for chat. It has no tool calling, so coding tasks need another model.",
    ),
  );
});

test("a refused save is reported and changes nothing", async () => {
  fakeShell.fail("settings_save", "database is locked");
  const user = show([free]);
  await user.click(screen.getByRole("button", { name: "Use GPT OSS 20B" }));
  await waitFor(() => expect(store.getState().error).toBe("database is locked"));
  expect(store.getState().settings.routing).toBe("free-auto");
  expect(store.getState().notice).toBeUndefined();
});

test("a stale catalogue is read again on opening; a failed read keeps the old records, still usable here", async () => {
  const old = { ...free, verifiedAt: Date.now() - 6 * 60_000 };
  fakeShell
    .answer("credential_status", { openrouter: true, nvidia: false, github: false })
    .answer("credential_storage", { openrouter: "keychain", nvidia: "keychain", github: "keychain" })
    .fail("models_list", "Could not reach the provider's model catalog. Check your connection.");
  show([old]);
  expect(screen.getByRole("button", { name: "Refresh catalog" })).toBeDisabled();
  await waitFor(() => expect(screen.getByRole("button", { name: "Refresh catalog" })).toBeEnabled());
  expect(fakeShell.calls("models_list")).toEqual([{ provider: "openrouter" }]);
  expect(store.getState().error).toBe("Could not reach the provider's model catalog. Check your connection.");
  expect(screen.getByRole("button", { name: "Use GPT OSS 20B" })).toBeEnabled();
  fakeShell.answer("models_list", [free, chat]);
  await userEvent.setup().click(screen.getByRole("button", { name: "Refresh catalog" }));
  await waitFor(() => expect(listedNames()).toEqual(["GPT OSS 20B", "Gemma 3 27B"]));
});

test("without records the page invites a provider, and Manage and Connect open the settings", async () => {
  fakeShell
    .answer("credential_status", { openrouter: false, nvidia: false, github: true })
    .answer("credential_storage", { openrouter: "keychain", nvidia: "keychain", github: "keychain" });
  const user = show([]);
  expect(screen.getByText("Your models will feel right at home.")).toBeInTheDocument();
  expect(
    screen.getByText("Connect a provider to browse its current catalog. We’ll put the free options first."),
  ).toBeInTheDocument();
  await waitFor(() => expect(screen.getByRole("button", { name: "Refresh catalog" })).toBeEnabled());
  await user.click(screen.getByRole("button", { name: "Connect a provider" }));
  expect(store.getState().page).toBe("settings");
  store.getState().set({ page: "models" });
  await user.click(screen.getByRole("button", { name: "Manage" }));
  expect(store.getState().page).toBe("settings");
});

test('"/" focuses the search field unless the focus is in a field or dialog; typed in the field it is a character', async () => {
  const user = show([free]);
  const searchbox = screen.getByRole("searchbox", { name: "Search models" });
  fireEvent.keyDown(window, { key: "/", ctrlKey: true });
  expect(searchbox).not.toHaveFocus();
  await user.keyboard("/");
  expect(searchbox).toHaveFocus();
  expect(searchbox).toHaveValue("");
  await user.keyboard("/");
  expect(searchbox).toHaveValue("/");
  const provider = screen.getByRole("combobox", { name: "Filter provider" });
  provider.focus();
  fireEvent.keyDown(provider, { key: "/" });
  expect(provider).toHaveFocus();
  const dialog = document.createElement("div");
  dialog.setAttribute("role", "dialog");
  const inside = document.createElement("button");
  dialog.append(inside);
  document.body.append(dialog);
  inside.focus();
  fireEvent.keyDown(inside, { key: "/" });
  expect(inside).toHaveFocus();
  dialog.remove();
});
