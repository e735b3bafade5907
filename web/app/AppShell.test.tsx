/// <reference types="node" />
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { deferred, fakeShell } from "../core/native-fake";
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Profiler, Suspense } from "react";
import { AppShell } from "./AppShell";
import { PageArea } from "./PageArea";
import type { AppData } from "../core/state";
import { freeModel, renderWithStore, testStore } from "../kit/testing";
import { defaultSettings } from "../core/settings";
import { SETTINGS_RESET } from "../core/state";
import type { CredentialStatus, SessionRecord } from "../core/types";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

function session(index: number): SessionRecord {
  return {
    id: `s${index}`,
    title: `Session ${index}`,
    kind: index % 2 ? "chat" : "code",
    updated: index,
    messages: [],
    agents: [],
    events: [],
    status: "ready",
  };
}

function boot({
  workspace = null as string | null,
  sessions = [] as SessionRecord[],
  status = { github: true, nvidia: false, openrouter: false } as CredentialStatus,
  settings = defaultSettings as object,
} = {}) {
  fakeShell
    .answer("settings_get", settings)
    .answer("sessions_list", sessions)
    .answer("workspace_current", workspace)
    .answer("credential_status", status)
    .answer("credential_storage", { github: "keychain", nvidia: "keychain", openrouter: "keychain" })
    .answer("github_profile", { id: 1, login: "ada", name: "Ada" })
    .answer("models_list", [])
    .answer("settings_save", null);
}

async function renderShell() {
  const user = userEvent.setup();
  renderWithStore(<AppShell />, store);
  await waitFor(() => expect(store.getState().ready).toBe(true));
  return user;
}

beforeEach(() => {
  fakeShell.reset();
  store = testStore({ settingsLoaded: false });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

test("the document's own first frame says what the first render says until the boot loads answer", () => {
  const html = readFileSync(join(__dirname, "..", "index.html"), "utf8");
  const frame = new DOMParser().parseFromString(html, "text/html").getElementById("root");
  boot();
  const { container } = renderWithStore(<AppShell />, store);
  const text = (root: ParentNode | null, selector: string) => root?.querySelector(selector)?.textContent?.trim();
  for (const selector of [".titlebar-brand span", ".titlebar-caption", ".main-content .loading-state"]) {
    expect(text(frame, selector), selector).toBeTruthy();
    expect(text(frame, selector), selector).toBe(text(container, selector));
  }
  // The same frame around them, so nothing moves when the render replaces it.
  for (const selector of [".app-shell > .titlebar", ".app-shell > .app-body > .sidebar", ".app-body > .main-area",
    ".app-shell > .statusbar"]) {
    expect(frame?.querySelector(selector), selector).not.toBeNull();
    expect(container.querySelector(selector), selector).not.toBeNull();
  }
});

test("the sidebar lists the first five of seven sessions and opens one on its page", async () => {
  boot({ sessions: [1, 2, 3, 4, 5, 6, 7].map(session), status: { github: true, nvidia: false, openrouter: true } });
  const user = await renderShell();
  const titles = within(screen.getByRole("complementary")).getAllByRole("button", { name: /^Session \d$/ });
  expect(titles.map((button) => button.textContent)).toEqual(["Session 1", "Session 2", "Session 3", "Session 4", "Session 5"]);
  expect(screen.getByText("1 provider connected")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Session 3" }));
  expect(store.getState()).toMatchObject({ sessionId: "s3", page: "chat" });
});

test("without sessions the sidebar invites the next idea, and the header names the page", async () => {
  boot({ status: { github: true, nvidia: true, openrouter: true } });
  await renderShell();
  expect(screen.getByText("Your next idea starts here.")).toBeInTheDocument();
  expect(screen.getByText("2 providers connected")).toBeInTheDocument();
  expect(within(screen.getByRole("banner")).getByText("Personal workspace")).toBeInTheDocument();
  expect(screen.getByRole("heading", { level: 1, name: "What are we working on?" })).toBeInTheDocument();
});

test("without a GitHub credential the sign-in screen replaces the layout until the user continues", async () => {
  boot({ status: { github: false, nvidia: false, openrouter: false } });
  const user = await renderShell();
  await user.click(await screen.findByRole("button", { name: "Continue to local workbench" }));
  expect(store.getState().loginOpen).toBe(false);
  expect(screen.getByRole("navigation", { name: "Main navigation" })).toBeInTheDocument();
});

test("the system theme follows the appearance and the theme button saves the opposite", async () => {
  let listener: (() => void) | undefined;
  const media = {
    matches: false,
    addEventListener: (_: string, next: () => void) => (listener = next),
    removeEventListener: () => {},
  };
  vi.stubGlobal("matchMedia", () => media);
  boot({ settings: { ...defaultSettings, theme: "system" } });
  const user = await renderShell();
  await waitFor(() => expect(document.documentElement.dataset.theme).toBe("light"));
  media.matches = true;
  act(() => listener?.());
  expect(document.documentElement.dataset.theme).toBe("dark");
  await user.click(screen.getByRole("button", { name: "Toggle color theme" }));
  expect(fakeShell.calls("settings_save").at(-1)).toMatchObject({ settings: { theme: "light" } });
});

test("a toast can be dismissed while a dialog is open, and the dialog stays", async () => {
  boot();
  const user = await renderShell();
  act(() => store.getState().set({ commandPalette: true, error: "Something failed" }));
  const dialog = await screen.findByRole("dialog", { name: "Go somewhere" });
  await user.click(screen.getByRole("button", { name: "Dismiss error" }));
  expect(store.getState().error).toBeUndefined();
  expect(dialog).toBeInTheDocument();
  expect(store.getState().commandPalette).toBe(true);
});

describe("closing a dialog gives focus back to the control that opened it", () => {
  type Open = (user: ReturnType<typeof userEvent.setup>) => Promise<HTMLElement>;
  const clicking = (name: string): Open => async (user) => {
    const control = screen.getByRole("button", { name });
    await user.click(control);
    return control;
  };
  const shortcutFromTheComposer: Open = async (user) => {
    const composer = screen.getByRole("textbox", { name: "Describe your task" });
    await user.click(composer);
    await user.keyboard("{Control>}k{/Control}");
    return composer;
  };
  test.each<[string, Open, string, string]>([
    ["the palette from Find anything, by Escape", clicking("Find anything"), "Go somewhere", "{Escape}"],
    ["the palette from its shortcut, by Escape", shortcutFromTheComposer, "Go somewhere", "{Escape}"],
    ["the new-project dialog, by Escape", clicking("Start from scratch"), "A fresh start", "{Escape}"],
    ["the new-project dialog, by its close button", clicking("Start from scratch"), "A fresh start", "close"],
  ])("%s", async (_name, open, dialogName, close) => {
    boot();
    const user = await renderShell();
    await screen.findByRole("heading", { level: 1, name: "What are we working on?" });
    const opener = await open(user);
    const dialog = await screen.findByRole("dialog", { name: dialogName });
    await waitFor(() => expect(dialog).toContainElement(document.activeElement as HTMLElement));
    if (close === "close") await user.click(within(dialog).getByRole("button", { name: "Close dialog" }));
    else await user.keyboard(close);
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    await waitFor(() => expect(opener).toHaveFocus());
  });
});

describe("a settings record the shell had to set aside", () => {
  const native =
    'Your saved settings could not be read and were reset to the defaults. The old text is kept in the database under "settings.unreadable.1".';
  test.each<[string, unknown, string, boolean]>([
    ["shows the shell's sentence", { message: native }, native, false],
    ["shows ours when the shell sends none", {}, SETTINGS_RESET, false],
    ["shows it beside the failure of another load", { message: native }, native, true],
  ])("%s once, until dismissed", async (_name, payload, shown, sessionsFail) => {
    boot();
    if (sessionsFail) fakeShell.fail("sessions_list", "The sessions could not be read.");
    // Like the shell: the event goes out with the settings answer.
    fakeShell.on("settings_get", () => {
      fakeShell.emit("settings-reset", payload);
      return defaultSettings;
    });
    const user = await renderShell();
    const toast = await screen.findByRole("status");
    expect(toast).toHaveTextContent(shown);
    if (sessionsFail) expect(screen.getByRole("alert")).toHaveTextContent("The sessions could not be read.");
    await user.click(within(toast).getByRole("button", { name: "Dismiss notification" }));
    await act(() => store.getState().saveSettings({ maxAgents: 2 }));
    expect(screen.queryByText(shown)).not.toBeInTheDocument();
  });
});

test("a finished clone shows its banner until it is dismissed", async () => {
  boot();
  const user = await renderShell();
  act(() => store.getState().set({ cloned: [{ repo: "ada/site", managed: false, path: "/w/site", task: "" }] }));
  expect(screen.getByRole("status", { name: "/w/site" })).toHaveTextContent(
    "ada/site is cloned and ready. It opens when you choose, so that your work here is not interrupted.",
  );
  await user.click(screen.getByRole("button", { name: "Dismiss ada/site" }));
  expect(store.getState().cloned).toEqual([]);
});

const HOME = "What are we working on?";

describe("the page area", () => {
  // Each page is a lazy chunk that suspends the first time it renders; its
  // content then arrives when React retries the render, a moment that
  // depends on how busy the machine is. Rendering every lazy page once here
  // leaves each one resolved, so that a case below renders its page in the
  // same update that names it, whatever the load.
  beforeAll(async () => {
    const pages: Partial<AppData>[] = [
      { page: "workspace", workspace: "/home/ada/site" },
      { page: "chat" },
      { page: "agents" },
      { page: "models" },
      { page: "repositories" },
      { page: "settings" },
      { page: "usage" },
    ];
    for (const patch of pages) {
      fakeShell.reset();
      boot();
      store = testStore({ ready: true, ...patch });
      const { unmount } = renderWithStore(
        <Suspense fallback={<p>loading the page</p>}>
          <PageArea />
        </Suspense>,
        store,
      );
      await waitFor(() => expect(screen.queryByText("loading the page")).not.toBeInTheDocument(), {
        timeout: 30_000,
      });
      unmount();
    }
  }, 60_000);

  const withMessages: SessionRecord = { ...session(1), kind: "code", messages: [{ role: "user", content: "Fix it" }] };
  test.each([
    ["workspace", " with a workspace open", "Open a file from the explorer.", { workspace: "/home/ada/site" }, {}],
    ["workspace", " without a workspace, a current session with messages", "Coding task", { sessions: [withMessages] }, { sessionId: "s1" }],
    ["workspace", " without a workspace, a current session without messages", HOME, { sessions: [session(2)] }, { sessionId: "s2" }],
    ["workspace", " without a workspace, opening a repository", "Opening your repository…", {}, { opening: true }],
    ["chat", "", "A place to think things through.", {}, {}],
    ["models", "", "Find the right mind for the job.", {}, {}],
    ["agents", "", "One task. A few extra hands.", {}, {}],
    ["repositories", "", "Your repositories. Ready to work.", {}, {}],
    ["history", "", "Pick up where you left off.", {}, {}],
    ["nowhere", "", "Pick up where you left off.", {}, {}],
    ["settings", "", "Make it your workbench.", {}, {}],
    ["usage", "", "Know what your models use.", {}, {}],
  ] as [string, string, string, Parameters<typeof boot>[0], Partial<AppData>][])("page %s%s shows %s", async (page, _case, shown, booted, patch) => {
    boot(booted);
    await renderShell();
    act(() => store.getState().set({ page, ...patch }));
    const area = document.querySelector<HTMLElement>(".main-content")!;
    // The page is there in the update that named it. The home page's
    // composer slot holds the placeholder too, so the home heading tells
    // the two apart.
    expect(within(area).getByText(shown)).toBeInTheDocument();
    if (shown !== HOME) expect(within(area).queryByText(HOME)).not.toBeInTheDocument();
  });
});

test("after a send that starts a new session, the new composer has the focus and the text typed meanwhile", async () => {
  const catalogue = deferred<CredentialStatus>();
  fakeShell
    .on("credential_status", () => catalogue.promise)
    .answer("credential_storage", { github: "keychain", nvidia: "keychain", openrouter: "keychain" })
    .answer("models_list", [freeModel()])
    .fail("llm_stream", "Provider connection failed.")
    .answer("session_save", null);
  store = testStore({ ready: true, page: "chat" });
  const user = userEvent.setup();
  renderWithStore(
    <Suspense fallback={<p>loading the page</p>}>
      <PageArea />
    </Suspense>,
    store,
  );
  const first = await screen.findByRole("textbox", { name: "Message Quorvane" }, { timeout: 30_000 });
  await user.type(first, "What is a monad?{Enter}");
  // While the catalogue is read, the user goes on typing.
  await user.type(first, "And a functor?");
  await act(async () => catalogue.resolve({ github: true, nvidia: false, openrouter: true }));
  await waitFor(() => expect(store.getState().sessionId).toBeDefined());
  const next = await screen.findByRole("textbox", { name: "Message Quorvane" });
  expect(next).not.toBe(first);
  expect(next).toHaveValue("And a functor?");
  expect(next).toHaveFocus();
  expect((next as HTMLTextAreaElement).selectionStart).toBe("And a functor?".length);
  await waitFor(() => expect(store.getState().busy).toBe(false));
});

test("a streamed token renders nothing of the shell again", async () => {
  boot({ sessions: [session(1), session(2)] });
  let commits = 0;
  const user = userEvent.setup();
  renderWithStore(
    <Profiler id="shell" onRender={() => (commits += 1)}>
      <AppShell />
    </Profiler>,
    store,
  );
  await waitFor(() => expect(store.getState().ready).toBe(true));
  await screen.findByRole("navigation", { name: "Main navigation" });
  commits = 0;
  act(() => store.getState().set({ streaming: { chat: "Hel" }, typedAhead: "draft" }));
  act(() => store.getState().set({ streaming: { chat: "Hello" } }));
  expect(commits).toBe(0);
  // A key the shell shows still reaches it.
  await user.click(screen.getByRole("button", { name: "Session 2" }));
  expect(commits).toBeGreaterThan(0);
});
