import { deferred, fakeShell, flush } from "../core/native-fake";
import { CommandBridge, installOverrides } from "../core/bridge";
import { AUTH_LOST, dictionaryOf, modelsStale, type AppData } from "../core/state";
import type { AppStoreApi } from "../core/store";
import { createAppStore } from "./store";
import { defaultSettings } from "../core/settings";
import { CloudError } from "../core/errors";
import type { CloudHost, CloudInfo, CloudRegistry } from "../core/types";
import type { AgentStatus, CredentialStatus, ModelRecord, SessionRecord } from "../core/types";
import { PAUSED, RESUMED } from "../agent/send";
import { flow } from "../agent/recorded-flow";

// The task flow the store's actions reach: sending is only recorded.
vi.mock("../agent/send", async (original) => (await import("../agent/recorded-flow")).recordedFlow(await original()));

const noCredentials: CredentialStatus = { github: false, nvidia: false, openrouter: false };
const keychainEverywhere = { github: "keychain", nvidia: "keychain", openrouter: "keychain" };

function session(id: string, status: string, agentStatuses: string[] = []): SessionRecord {
  return {
    id,
    title: id,
    kind: "code",
    updated: 1,
    messages: [],
    agents: agentStatuses.map((agentStatus, index) => ({
      id: `${id}-a${index}`,
      name: "Main agent",
      task: "task",
      paths: ["."],
      status: agentStatus as AgentStatus,
      started: 1,
    })),
    events: [],
    status,
  };
}

function model(provider: string, id: string, verifiedAt = Date.now()): ModelRecord {
  return {
    id,
    name: id,
    provider,
    family: "",
    description: "",
    context: 8192,
    capabilities: [],
    pricing: {},
    verifiedAt,
    access: "free",
  };
}

interface Boot {
  settings?: unknown;
  sessions?: SessionRecord[];
  workspace?: string | null;
  status?: Partial<CredentialStatus>;
}

function nativeBoot({ settings = defaultSettings, sessions = [], workspace = null, status = noCredentials }: Boot = {}) {
  fakeShell
    .answer("settings_get", settings)
    .answer("sessions_list", sessions)
    .answer("workspace_current", workspace)
    .answer("credential_status", { ...noCredentials, ...status })
    .answer("credential_storage", keychainEverywhere)
    .answer("settings_save", null)
    .answer("session_save", null);
}

let store: AppStoreApi;

beforeEach(() => {
  fakeShell.reset();
  store = createAppStore();
});

afterEach(() => {
  vi.useRealTimers();
  installOverrides(undefined);
});

describe("init", () => {
  test("unfinished sessions show as interrupted and their unfinished agents as cancelled, in memory only", async () => {
    nativeBoot({
      sessions: [
        session("s1", "running", ["running", "waiting", "queued", "completed", "failed"]),
        session("s2", "completed", ["running"]),
        session("s3", "planning"),
        session("s4", "waiting"),
        session("s5", "failed"),
      ],
    });
    await store.getState().init();
    const sessions = store.getState().sessions;
    expect(sessions.map((entry) => entry.status)).toEqual(["interrupted", "completed", "interrupted", "interrupted", "failed"]);
    expect(sessions[0]!.agents.map((agent) => agent.status)).toEqual(["cancelled", "cancelled", "cancelled", "completed", "failed"]);
    expect(sessions[1]!.agents[0]!.status).toBe("cancelled");
    expect(fakeShell.calls("session_save")).toHaveLength(0);
  });

  test("a loaded record without some keys keeps their defaults", async () => {
    nativeBoot({ settings: { theme: "dark" } });
    await store.getState().init();
    expect(store.getState().settings).toEqual({ ...defaultSettings, theme: "dark" });
  });

  test("without a GitHub credential the sign-in screen opens and nothing is refreshed", async () => {
    nativeBoot();
    await store.getState().init();
    expect(store.getState()).toMatchObject({ ready: true, loginOpen: true });
    expect(fakeShell.calls("github_profile")).toHaveLength(0);
    expect(fakeShell.calls("models_list")).toHaveLength(0);
  });

  test("with a GitHub credential the profile is fetched in the background and the catalogue refreshed", async () => {
    nativeBoot({ status: { github: true } });
    fakeShell.answer("github_profile", { id: 7, login: "ada", name: "Ada" });
    await store.getState().init();
    await flush();
    const state = store.getState();
    expect(state.loginOpen).toBe(false);
    expect(state.githubUser).toEqual({ id: 7, login: "ada", name: "Ada" });
    // A GitHub token alone still runs the model refresh, which lists nothing.
    expect(fakeShell.calls("credential_status").length).toBeGreaterThanOrEqual(2);
    expect(fakeShell.calls("models_list")).toHaveLength(0);
    expect(state.models).toEqual([]);
  });

  test("a failed sessions_list shows its error but keeps everything else that loaded", async () => {
    nativeBoot({ settings: { ...defaultSettings, theme: "dark" }, workspace: "/home/ada/site", status: { github: true } });
    fakeShell.fail("sessions_list", "database is locked").answer("github_profile", { id: 1, login: "ada" });
    await store.getState().init();
    const state = store.getState();
    expect(state).toMatchObject({ ready: true, error: "database is locked", sessions: [], workspace: "/home/ada/site" });
    expect(state.settings.theme).toBe("dark");
    expect(state.settingsLoaded).toBe(true);
  });

  test("a failed credential read opens no sign-in screen and starts no refresh", async () => {
    nativeBoot();
    fakeShell.fail("credential_status", "The keyring is locked.");
    await store.getState().init();
    expect(store.getState()).toMatchObject({ ready: true, loginOpen: false, error: "The keyring is locked.", credentials: {} });
    expect(fakeShell.calls("credential_status")).toHaveLength(1);
    expect(fakeShell.calls("github_profile")).toHaveLength(0);
  });

  test("after a failed settings load the next save reads the stored record first", async () => {
    const stored = { ...defaultSettings, theme: "dark", maxAgents: 5 };
    nativeBoot();
    fakeShell.fail("settings_get", "database is locked");
    await store.getState().init();
    expect(store.getState()).toMatchObject({ error: "database is locked", settingsLoaded: false });
    fakeShell.answer("settings_get", stored);
    await store.getState().saveSettings({ wordWrap: true });
    expect(fakeShell.calls("settings_save")).toEqual([{ settings: { ...stored, wordWrap: true }, confirmPaid: false }]);
    expect(store.getState().settings).toEqual({ ...stored, wordWrap: true });
  });

  test("a save is refused when the stored record still cannot be read", async () => {
    nativeBoot();
    fakeShell.fail("settings_get", "database is locked");
    await store.getState().init();
    await expect(store.getState().saveSettings({ wordWrap: true })).rejects.toBe("database is locked");
    expect(fakeShell.calls("settings_save")).toHaveLength(0);
  });
});

describe("refreshModels", () => {
  const previous = [model("openrouter", "openai/gpt-oss-20b"), model("nvidia", "nvidia/nemotron-nano")];

  beforeEach(() => {
    fakeShell
      .answer("credential_status", { github: false, nvidia: true, openrouter: true })
      .answer("credential_storage", keychainEverywhere)
      .on("models_list", (args) => {
        throw args.provider === "openrouter" ? "OpenRouter is down" : "NVIDIA is down";
      });
    store.setState({ models: previous });
  });

  test("both listings failing show OpenRouter's failure and drop the models", async () => {
    await store.getState().refreshModels();
    expect(store.getState()).toMatchObject({ error: "OpenRouter is down", models: [] });
  });

  test("with keep-on-failure each failed service keeps its previous models", async () => {
    await store.getState().refreshModels(true);
    expect(store.getState()).toMatchObject({ error: "OpenRouter is down", models: previous });
  });

  test("a listed service replaces its models while a disconnected one loses them", async () => {
    const fresh = [model("openrouter", "deepseek/deepseek-chat")];
    fakeShell
      .answer("credential_status", { github: false, nvidia: false, openrouter: true })
      .answer("models_list", fresh);
    await store.getState().refreshModels(true);
    expect(store.getState().models).toEqual(fresh);
    expect(fakeShell.calls("models_list")).toEqual([{ provider: "openrouter" }]);
  });
});

describe("modelsStale", () => {
  test.each([
    [[], true],
    [[240_000], false],
    [[240_001], true],
    [[1, 240_001], true],
  ])("ages %j give %s", (ages, stale) => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    expect(modelsStale(ages.map((age, index) => model("openrouter", `m${index}`, Date.now() - age)))).toBe(stale);
  });
});

describe("saveSettings", () => {
  beforeEach(async () => {
    nativeBoot();
    await store.getState().init();
    fakeShell.reset();
  });

  test("two overlapping saves keep both changes", async () => {
    const first = deferred();
    let calls = 0;
    fakeShell.on("settings_save", () => (++calls === 1 ? first.promise : null));
    const a = store.getState().saveSettings({ theme: "dark" });
    const b = store.getState().saveSettings({ wordWrap: true });
    await flush();
    first.resolve(null);
    await Promise.all([a, b]);
    const saved = fakeShell.calls("settings_save");
    expect(saved[1]!.settings).toMatchObject({ theme: "dark", wordWrap: true });
    expect(store.getState().settings).toMatchObject({ theme: "dark", wordWrap: true });
  });

  test("a refused save leaves the record as it was and the next save still runs", async () => {
    fakeShell.fail("settings_save", "Confirm possible provider charges before unlocking paid models.");
    await expect(store.getState().saveSettings({ freeOnly: false })).rejects.toBe(
      "Confirm possible provider charges before unlocking paid models.",
    );
    expect(store.getState().settings.freeOnly).toBe(true);
    fakeShell.answer("settings_save", null);
    await store.getState().saveSettings({ freeOnly: false }, true);
    expect(fakeShell.calls("settings_save").at(-1)).toMatchObject({ confirmPaid: true });
    expect(store.getState().settings.freeOnly).toBe(false);
  });

  test.each([
    ["trailing slashes and ASCII case", false, "HTTPS://GitHub-Service.Quorvane.invalid/é///"],
    ["another host", true, "https://worker.example.com"],
    ["non-ASCII case", true, "https://github-service.quorvane.invalid/É"],
  ])("a service address differing by %s refreshes the account: %s", async (_name, refreshes, next) => {
    store.setState({ settings: { ...defaultSettings, githubServiceUrl: "https://github-service.quorvane.invalid/é" } });
    fakeShell
      .answer("settings_save", null)
      .answer("credential_status", noCredentials)
      .answer("credential_storage", keychainEverywhere);
    await store.getState().saveSettings({ githubServiceUrl: next });
    expect(fakeShell.calls("credential_status").length > 0).toBe(refreshes);
  });
});

describe("report", () => {
  test("an error replaces the notice; only an unauthenticated cloud error opens sign-in", () => {
    store.setState({ notice: "Saved." });
    store.getState().report(new Error("Boom"));
    expect(store.getState()).toMatchObject({ error: "Boom", notice: undefined, loginOpen: false });
    store.getState().report(new CloudError("unauthenticated", "Sign in to GitHub first."));
    expect(store.getState()).toMatchObject({ error: "Sign in to GitHub first.", loginOpen: true });
  });

  test("a failure without a text form of its own is still shown", () => {
    const throwing = {
      toString(): string {
        throw new Error("no text");
      },
    };
    for (const failure of [Object.create(null), throwing]) {
      expect(() => store.getState().report(failure)).not.toThrow();
      expect(store.getState().error).toBe("[object Object]");
    }
  });
});

describe("sessions", () => {
  test("updates within 200 ms give one save of the last state; two sessions give two saves", async () => {
    vi.useFakeTimers();
    nativeBoot();
    const a = store.getState().newSession("chat");
    const b = store.getState().newSession("code");
    store.getState().updateSession(a.id, { title: "one" });
    vi.advanceTimersByTime(100);
    store.getState().updateSession(a.id, { title: "two" });
    vi.advanceTimersByTime(100);
    store.getState().updateSession(a.id, { title: "three" });
    store.getState().updateSession(b.id, { title: "other" });
    vi.advanceTimersByTime(199);
    expect(fakeShell.calls("session_save")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await flush();
    const saved = fakeShell.calls("session_save").map((args) => args.session as SessionRecord);
    expect(saved.map((entry) => entry.title).sort()).toEqual(["other", "three"]);
  });

  test("a session removed before its delay ends is not saved, and a failed save is reported", async () => {
    vi.useFakeTimers();
    nativeBoot();
    fakeShell.fail("session_save", "Session exceeds 8 MB.");
    const gone = store.getState().newSession("chat");
    const kept = store.getState().newSession("chat");
    store.getState().updateSession(gone.id, { title: "gone" });
    store.getState().updateSession(kept.id, { title: "kept" });
    store.setState({ sessions: store.getState().sessions.filter((entry) => entry.id !== gone.id) });
    vi.advanceTimersByTime(200);
    await flush();
    expect(fakeShell.calls("session_save").map((args) => (args.session as SessionRecord).id)).toEqual([kept.id]);
    expect(store.getState().error).toBe("Session exceeds 8 MB.");
    expect(store.getState().sessions.map((entry) => entry.title)).toEqual(["kept"]);
  });

  test("deleting a session drops its pending save, so the save cannot bring it back", async () => {
    vi.useFakeTimers();
    nativeBoot();
    fakeShell.answer("session_delete", null);
    const gone = store.getState().newSession("chat");
    const kept = store.getState().newSession("chat");
    store.getState().updateSession(gone.id, { title: "gone" });
    store.getState().set({ sessionId: gone.id });
    await store.getState().deleteSession(gone.id);
    vi.advanceTimersByTime(1_000);
    await flush();
    expect(fakeShell.calls("session_delete")).toEqual([{ id: gone.id }]);
    expect(fakeShell.calls("session_save")).toEqual([]);
    expect(store.getState().sessions.map((entry) => entry.id)).toEqual([kept.id]);
    expect(store.getState().sessionId).toBeUndefined();
  });

  test("a failed delete keeps the session and still saves its waiting changes; the running one is refused", async () => {
    vi.useFakeTimers();
    nativeBoot();
    fakeShell.fail("session_delete", "database is locked");
    const entry = store.getState().newSession("chat");
    store.getState().updateSession(entry.id, { title: "waiting" });
    await expect(store.getState().deleteSession(entry.id)).rejects.toBe("database is locked");
    vi.advanceTimersByTime(200);
    await flush();
    expect(fakeShell.calls("session_save").map((args) => (args.session as SessionRecord).title)).toEqual(["waiting"]);
    store.setState({ busy: true });
    await expect(store.getState().deleteSession(entry.id)).rejects.toThrow("Stop the current task before deleting its session.");
  });

  test("a session over the save limit drops its oldest events until it fits; messages and agents stay whole", async () => {
    vi.useFakeTimers();
    nativeBoot();
    const entry = store.getState().newSession("code");
    const big = "é".repeat(500_000); // 1,000,000 bytes each
    const events = Array.from({ length: 12 }, (_, index) => ({ id: `e${index}`, agentId: "a", type: "tool" as const, text: big, time: index }));
    const message = { role: "user" as const, content: "m".repeat(1_000_000) };
    store.getState().updateSession(entry.id, { events, messages: [message] });
    vi.advanceTimersByTime(200);
    await flush();
    const saved = fakeShell.calls("session_save")[0]!.session as SessionRecord;
    expect(new TextEncoder().encode(JSON.stringify(saved)).length).toBeLessThanOrEqual(8_000_000);
    expect(saved.events.map((event) => event.id)).toEqual(["e6", "e7", "e8", "e9", "e10", "e11"]);
    expect(saved.messages).toEqual([message]);
    expect(store.getState().sessions[0]!.events).toHaveLength(12);
  });

  test("a new session goes in front with its page; busy refuses one", () => {
    store.setState({ workspace: "/home/ada/site" });
    const chat = store.getState().newSession("chat");
    expect(Object.keys(chat)).toEqual(["id", "title", "kind", "updated", "workspace", "messages", "agents", "events", "status"]);
    expect(store.getState()).toMatchObject({ sessionId: chat.id, page: "chat" });
    const code = store.getState().newSession("code");
    expect(code.title).toBe("New task");
    expect(store.getState().sessions.map((entry) => entry.id)).toEqual([code.id, chat.id]);
    store.setState({ busy: true });
    expect(() => store.getState().newSession("chat")).toThrow("Stop the current task before starting another session.");
  });
});

describe("deleting a session", () => {
  test("deletes the stored session, drops a pending save and clears the current session", async () => {
    vi.useFakeTimers();
    nativeBoot();
    fakeShell.answer("session_delete", null);
    const kept = store.getState().newSession("chat");
    const open = store.getState().newSession("chat");
    store.getState().updateSession(open.id, { title: "about to go" });
    await store.getState().deleteSession(open.id);
    vi.advanceTimersByTime(500);
    await flush();
    expect(fakeShell.calls("session_delete")).toEqual([{ id: open.id }]);
    expect(fakeShell.calls("session_save")).toHaveLength(0);
    expect(store.getState().sessions.map((entry) => entry.id)).toEqual([kept.id]);
    expect(store.getState().sessionId).toBeUndefined();
  });

  test.each<[string, boolean, boolean, string[]]>([
    ["its waiting save comes due", false, false, []],
    ["the session changes again", true, false, []],
    ["the session changes again, and the delete fails", true, true, ["a late change"]],
  ])("no save brings a session back while its delete is on its way and %s", async (_name, changedMeanwhile, fails, saved) => {
    vi.useFakeTimers();
    nativeBoot();
    const answer = deferred<null>();
    fakeShell.on("session_delete", () => answer.promise);
    const kept = store.getState().newSession("chat");
    const gone = store.getState().newSession("chat");
    store.getState().updateSession(gone.id, { title: "about to go" });
    const deleting = store.getState().deleteSession(gone.id);
    await flush();
    expect(fakeShell.calls("session_delete")).toEqual([{ id: gone.id }]);
    if (changedMeanwhile) store.getState().updateSession(gone.id, { title: "a late change" });
    // Past the save delay while the native side is still deleting.
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fakeShell.calls("session_save")).toEqual([]);
    if (fails) answer.reject("database is locked");
    else answer.resolve(null);
    await deleting.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(fakeShell.calls("session_save").map((args) => (args.session as SessionRecord).title)).toEqual(saved);
    expect(store.getState().sessions.map((entry) => entry.id)).toEqual(fails ? [gone.id, kept.id] : [kept.id]);
  });

  test("a failed delete keeps the list and the current session, and still saves the pending change", async () => {
    vi.useFakeTimers();
    nativeBoot();
    fakeShell.fail("session_delete", "database is locked");
    const open = store.getState().newSession("chat");
    store.getState().updateSession(open.id, { title: "kept" });
    await expect(store.getState().deleteSession(open.id)).rejects.toThrow("database is locked");
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().sessions.map((entry) => entry.title)).toEqual(["kept"]);
    expect(store.getState().sessionId).toBe(open.id);
    expect(fakeShell.calls("session_save").map((args) => (args.session as SessionRecord).title)).toEqual(["kept"]);
  });
});

describe("task flow", () => {
  test("send, pause and resume run the task flow on this store; pause and resume each set their notice once", async () => {
    const notices: (string | undefined)[] = [];
    store.subscribe((state) => notices.push(state.notice));
    await store.getState().sendMessage("again", "code", 2);
    expect(flow.sendMessage).toHaveBeenCalledWith(store, "again", "code", 2, undefined);
    store.getState().pauseAgent();
    expect(flow.pauseAgent).toHaveBeenCalledWith(store);
    expect(notices).toEqual([PAUSED]);
    store.getState().resumeAgent();
    expect(flow.resumeAgent).toHaveBeenCalledWith(store);
    expect(notices).toEqual([PAUSED, RESUMED]);
  });
});

describe("approvals", () => {
  const operation = (id: string) => ({ id, tool: "write_file", args: { path: "a" }, agentId: "main" });

  test("an already aborted signal answers false without queueing", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(store.getState().ask(operation("op1"), controller.signal)).resolves.toBe(false);
    expect(store.getState().approvals).toEqual([]);
  });

  test("aborting a waiting request removes exactly its entry", async () => {
    const controller = new AbortController();
    const first = store.getState().ask(operation("op1"));
    const second = store.getState().ask(operation("op2"), controller.signal);
    const third = store.getState().ask(operation("op3"));
    controller.abort();
    await expect(second).resolves.toBe(false);
    expect(store.getState().approvals.map((entry) => entry.id)).toEqual(["op1", "op3"]);
    store.getState().decide("op3", true);
    store.getState().decide("op1", false);
    await expect(third).resolves.toBe(true);
    await expect(first).resolves.toBe(false);
  });

  test("deciding an unknown id changes nothing", () => {
    void store.getState().ask(operation("op1"));
    const before = store.getState().approvals;
    store.getState().decide("nope", true);
    expect(store.getState().approvals).toBe(before);
  });

  test("an abort after the decision changes nothing", async () => {
    const controller = new AbortController();
    const answer = store.getState().ask(operation("op1"), controller.signal);
    store.getState().decide("op1", true);
    void store.getState().ask(operation("op1"));
    controller.abort();
    await expect(answer).resolves.toBe(true);
    expect(store.getState().approvals).toHaveLength(1);
  });
});

describe("workspace switching", () => {
  test("a cancelled folder picker changes nothing", async () => {
    fakeShell.answer("workspace_open", null);
    store.setState({ workspace: "/home/ada/site", page: "settings" });
    await store.getState().openWorkspace();
    expect(store.getState()).toMatchObject({ workspace: "/home/ada/site", page: "settings", choosing: false });
    expect(fakeShell.calls("workspace_open")).toEqual([{ newName: null }]);
  });

  test("unsaved edits refuse the switch before the picker shows", async () => {
    store.setState({ dirty: dictionaryOf({ "a.ts": "x" }) });
    await expect(store.getState().openWorkspace("demo")).rejects.toThrow("Save your open files before switching workspaces.");
    expect(fakeShell.sent).toHaveLength(0);
  });

  test("an opened folder resets the editor, terminals, session and task draft", async () => {
    fakeShell.answer("workspace_open", "/home/ada/demo");
    store.setState({ page: "models", sessionId: "s1", taskDraft: "do it", terminals: ["t1"], files: [{ path: "a", hash: "h", content: "" }] });
    await store.getState().openWorkspace("demo");
    expect(store.getState()).toMatchObject({
      workspace: "/home/ada/demo",
      page: "workspace",
      sessionId: undefined,
      taskDraft: "",
      terminals: [],
      files: [],
      choosing: false,
    });
  });

  test("an open file only switches the shown file", async () => {
    store.setState({ files: [{ path: "a.ts", hash: "h", content: "" }] });
    await store.getState().openFile("a.ts");
    expect(store.getState().activeFile).toBe("a.ts");
    expect(fakeShell.sent).toHaveLength(0);
  });

  test("two opens of one file during its read make one tab; a read outlived by a switch opens nothing", async () => {
    const read = deferred<unknown>();
    fakeShell.on("file_read", () => read.promise);
    store.setState({ workspace: "/w/one" });
    const first = store.getState().openFile("a.ts");
    const second = store.getState().openFile("a.ts");
    read.resolve({ path: "a.ts", hash: "h", content: "x" });
    await Promise.all([first, second]);
    expect(fakeShell.calls("file_read")).toEqual([{ path: "a.ts" }]);
    expect(store.getState().files).toEqual([{ path: "a.ts", hash: "h", content: "x" }]);

    const late = deferred<unknown>();
    fakeShell.on("file_read", () => late.promise);
    const opening = store.getState().openFile("b.ts");
    await flush();
    store.setState({ workspace: "/w/two", files: [], activeFile: undefined });
    late.resolve({ path: "b.ts", hash: "h", content: "old folder" });
    await opening;
    expect(store.getState().files).toEqual([]);
    expect(store.getState().activeFile).toBeUndefined();
  });
});

describe("clones", () => {
  test("a finished clone waits in its banner while the user is elsewhere", async () => {
    fakeShell.answer("github_clone", "/data/workspaces/site");
    store.setState({ page: "chat" });
    await store.getState().clone("ada/site", true, "  fix it  ");
    expect(store.getState()).toMatchObject({
      cloning: undefined,
      cloned: [{ repo: "ada/site", managed: true, path: "/data/workspaces/site", task: "fix it" }],
    });
    expect(fakeShell.calls("workspace_open_clone")).toHaveLength(0);
  });

  test("a managed clone opens at once on the repositories page with its task and a new code session", async () => {
    fakeShell.answer("github_clone", "/data/workspaces/site").answer("workspace_open_clone", "/data/workspaces/site");
    store.setState({ page: "repositories" });
    await store.getState().clone("ada/site", true, "fix it");
    const state = store.getState();
    expect(state).toMatchObject({
      workspace: "/data/workspaces/site",
      taskDraft: "fix it",
      notice: "ada/site is ready on a new AI task branch. Review your task and press Send to start.",
      page: "workspace",
      cloned: [],
    });
    expect(state.sessions[0]).toMatchObject({ title: "New task", kind: "code" });
    expect(state.sessionId).toBe(state.sessions[0]!.id);
  });

  test("a cancelled clone ends with a notice, not an error, and one clone runs at a time", async () => {
    const answer = deferred();
    fakeShell.on("github_clone", () => answer.promise).answer("request_cancel", null);
    const first = store.getState().clone("ada/site", false);
    await store.getState().clone("ada/other", false);
    store.getState().cancelClone();
    expect(store.getState().cloning?.cancelled).toBe(true);
    answer.reject("Clone cancelled.");
    await first;
    expect(fakeShell.calls("github_clone")).toHaveLength(1);
    expect(store.getState()).toMatchObject({ notice: "Clone cancelled.", cloning: undefined });
    expect(store.getState().error).toBeUndefined();
  });

  test.each<[string, Partial<AppData>]>([
    ["a terminal tab is open", { terminals: ["t1"] }],
    ["a task draft is waiting", { taskDraft: "fix the build" }],
    ["the repositories page holds unsent text", { drafting: true }],
    ["the folder picker is open", { choosing: true }],
    ["a file has unsaved edits", { dirty: dictionaryOf({ "a.ts": "x" }) }],
  ])("a finished clone waits in its banner while %s", async (_name, patch) => {
    fakeShell.answer("github_clone", "/data/workspaces/site").answer("workspace_open_clone", "/data/workspaces/site");
    store.setState({ page: "repositories", ...patch });
    await store.getState().clone("ada/site", true, "fix it");
    expect(store.getState().cloned).toEqual([{ repo: "ada/site", managed: true, path: "/data/workspaces/site", task: "fix it" }]);
    expect(store.getState().workspace).toBeUndefined();
    expect(fakeShell.calls("workspace_open_clone")).toHaveLength(0);
  });

  test("a failed cancel request puts the clone back as running and is reported", async () => {
    const answer = deferred();
    fakeShell.on("github_clone", () => answer.promise).fail("request_cancel", "poisoned lock: another task failed inside");
    const running = store.getState().clone("ada/site", false);
    const job = store.getState().cloning;
    store.getState().cancelClone();
    await flush();
    expect(store.getState().cloning).toEqual(job);
    expect(store.getState().error).toBe("poisoned lock: another task failed inside");
    answer.resolve(null);
    await running;
    expect(store.getState().cloning).toBeUndefined();
  });

  test("a dismissed clone is not opened", async () => {
    await store.getState().openClone({ repo: "ada/site", managed: false, path: "/x", task: "" });
    expect(fakeShell.sent).toHaveLength(0);
  });
});

describe("cloud workspace", () => {
  const info: CloudInfo = { repo: "ada/site", defaultBranch: "main", branch: "quorvane/task-1a", base: "0123456789abcdef0123456789abcdef01234567", published: false, staged: [] };

  function fakeRegistry() {
    let listener: ((value: CloudInfo | undefined) => void) | undefined;
    let host: CloudHost | undefined;
    const registry: CloudRegistry = {
      open: async (_repo, given) => {
        host = given;
        listener?.(info);
        return { workspace: "cloud://ada/site", info, handlers: { file_read: async () => ({ path: "a", hash: "c", content: "cloud" }) } };
      },
      close: vi.fn(async () => listener?.(undefined)),
      wipe: vi.fn(async () => {}),
      cancel: vi.fn(),
      subscribe: (next) => {
        listener = next;
        return () => {};
      },
    };
    return { registry, host: () => host! };
  }

  test("leaving the cloud workspace gives the commands back to native", async () => {
    const { registry } = fakeRegistry();
    store = createAppStore({ registry });
    fakeShell.answer("workspace_current", "/home/ada/local").answer("file_read", { path: "a", hash: "n", content: "disk" });
    await store.getState().openCloud("ada/site");
    expect(store.getState()).toMatchObject({ workspace: "cloud://ada/site", cloud: info, terminalOpen: false });
    await expect(CommandBridge("file_read", { path: "a" })).resolves.toMatchObject({ content: "cloud" });
    await store.getState().closeCloud();
    expect(store.getState()).toMatchObject({ workspace: "/home/ada/local", cloud: undefined });
    await expect(CommandBridge("file_read", { path: "a" })).resolves.toMatchObject({ content: "disk" });
    expect(registry.close).toHaveBeenCalled();
  });

  function scriptedRegistry() {
    let listener: ((value: CloudInfo | undefined) => void) | undefined;
    const opening = { fail: undefined as string | undefined, dropOpen: false };
    const registry: CloudRegistry = {
      open: async (repo) => {
        if (opening.dropOpen) listener?.(undefined);
        if (opening.fail) throw new Error(opening.fail);
        const opened = { ...info, repo };
        listener?.(opened);
        return { workspace: `cloud://${repo}`, info: opened, handlers: { file_read: async () => ({ path: "a", hash: "c", content: "cloud" }) } };
      },
      close: vi.fn(async () => {}),
      wipe: vi.fn(async () => {}),
      cancel: vi.fn(),
      subscribe: (next) => {
        listener = next;
        return () => {};
      },
    };
    return { registry, opening, report: (value: CloudInfo | undefined) => listener?.(value) };
  }

  test("a failed opening installs nothing and keeps the folder that was open", async () => {
    const { registry, opening } = scriptedRegistry();
    store = createAppStore({ registry });
    store.setState({ workspace: "/home/ada/local", page: "repositories" });
    fakeShell.answer("file_read", { path: "a", hash: "n", content: "disk" });
    opening.fail = "Repository not found.";
    await expect(store.getState().openCloud("ada/site")).rejects.toThrow("Repository not found.");
    expect(store.getState()).toMatchObject({ workspace: "/home/ada/local", page: "repositories", opening: false });
    expect(store.getState().cloud).toBeUndefined();
    await expect(CommandBridge("file_read", { path: "a" })).resolves.toMatchObject({ content: "disk" });
  });

  test("a failed reopening after the registry dropped the old workspace leaves no half-open state", async () => {
    const { registry, opening } = scriptedRegistry();
    store = createAppStore({ registry });
    await store.getState().openCloud("ada/site");
    opening.dropOpen = true;
    opening.fail = "GitHub could not be reached.";
    await expect(store.getState().openCloud("ada/site")).rejects.toThrow("GitHub could not be reached.");
    expect(store.getState()).toMatchObject({ workspace: undefined, cloud: undefined, opening: false });
    fakeShell.answer("file_read", { path: "a", hash: "n", content: "disk" });
    await expect(CommandBridge("file_read", { path: "a" })).resolves.toMatchObject({ content: "disk" });
  });

  test("the registry's own close clears the store's cloud workspace; its changes update the status", async () => {
    const { registry, report } = scriptedRegistry();
    store = createAppStore({ registry });
    await store.getState().openCloud("ada/site");
    store.setState({ page: "chat", sessionId: "s1" });
    const staged = { ...info, staged: [{ path: "a", status: "A" as const, conflict: false }] };
    report(staged);
    expect(store.getState().cloud).toEqual(staged);
    report({ ...info, repo: "ada/other" });
    expect(store.getState().cloud).toEqual(staged);
    report(undefined);
    expect(store.getState()).toMatchObject({ workspace: undefined, cloud: undefined, page: "chat", sessionId: "s1" });
    fakeShell.answer("file_read", { path: "a", hash: "n", content: "disk" });
    await expect(CommandBridge("file_read", { path: "a" })).resolves.toMatchObject({ content: "disk" });
  });

  test("opening a folder from the cloud workspace hands the commands back and closes it", async () => {
    const { registry } = scriptedRegistry();
    store = createAppStore({ registry });
    await store.getState().openCloud("ada/site");
    fakeShell.answer("workspace_open", "/home/ada/local").answer("file_read", { path: "a", hash: "n", content: "disk" });
    await store.getState().openWorkspace();
    expect(store.getState()).toMatchObject({ workspace: "/home/ada/local", cloud: undefined });
    expect(registry.close).toHaveBeenCalledTimes(1);
    await expect(CommandBridge("file_read", { path: "a" })).resolves.toMatchObject({ content: "disk" });
  });

  test("closeCloud without a cloud workspace does nothing, even while a task runs", async () => {
    store.setState({ busy: true, workspace: "/home/ada/local" });
    await expect(store.getState().closeCloud()).resolves.toBeUndefined();
    await expect(store.getState().signOut()).rejects.toBe("Command github_sign_out not found");
  });

  test("signing out while a task runs in a cloud workspace is refused", async () => {
    const { registry } = fakeRegistry();
    store = createAppStore({ registry });
    await store.getState().openCloud("ada/site");
    store.setState({ busy: true });
    await expect(store.getState().signOut()).rejects.toThrow("Stop the current task before switching workspaces.");
    expect(fakeShell.calls("github_sign_out")).toHaveLength(0);
  });

  test("a lost sign-in opens sign-in, stops everything and keeps the workspace", async () => {
    const { registry, host } = fakeRegistry();
    store = createAppStore({ registry });
    await store.getState().openCloud("ada/site");
    store.setState({ githubUser: { id: 1, login: "ada" }, credentials: { github: true, openrouter: true }, notice: "hi" });
    host().onAuthLost();
    expect(store.getState()).toMatchObject({
      loginOpen: true,
      error: AUTH_LOST,
      notice: undefined,
      githubUser: undefined,
      credentials: { github: false, openrouter: true },
      stopRequested: 1,
      workspace: "cloud://ada/site",
    });
  });
});
