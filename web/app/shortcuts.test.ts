import { fakeShell } from "../core/native-fake";
import { handleShortcutKey } from "./shortcuts";
import { hasShortcutModifier, shortcutLabel, workspaceLabel } from "../core/platform";
import type { AppStoreApi } from "../core/store";
import { createAppStore } from "./store";

type Press = Partial<Pick<KeyboardEvent, "key" | "shiftKey" | "altKey" | "metaKey" | "ctrlKey" | "isComposing">>;

let store: AppStoreApi;
let stopAll: ReturnType<typeof vi.fn<() => void>>;

function press(keys: Press, apple = false) {
  const preventDefault = vi.fn();
  handleShortcutKey(
    { key: "", shiftKey: false, altKey: false, metaKey: false, ctrlKey: false, isComposing: false, preventDefault, ...keys },
    { store, stopAll, apple },
  );
  return preventDefault;
}

beforeEach(() => {
  fakeShell.reset();
  store = createAppStore();
  stopAll = vi.fn<() => void>();
});

describe("the shortcut modifier", () => {
  test.each([
    [false, { ctrlKey: true }, true],
    [false, { metaKey: true }, false],
    [false, { ctrlKey: true, metaKey: true }, false],
    [true, { metaKey: true }, true],
    [true, { ctrlKey: true }, false],
    [true, { ctrlKey: true, metaKey: true }, false],
  ])("on an Apple platform %s, %j holds: %s", (apple, keys, expected) => {
    expect(hasShortcutModifier({ metaKey: false, ctrlKey: false, ...keys }, apple)).toBe(expected);
  });

  test("labels print Ctrl on Linux and the command sign on Apple platforms", () => {
    expect(shortcutLabel("K", false)).toBe("Ctrl K");
    expect(shortcutLabel("K", true)).toBe("⌘ K");
  });

  test.each<[string, Press, boolean, boolean]>([
    ["Ctrl K opens the palette", { key: "k", ctrlKey: true }, false, true],
    ["Command K does nothing on Linux", { key: "k", metaKey: true }, false, false],
    ["Control K does nothing on Apple platforms", { key: "k", ctrlKey: true }, true, false],
    ["Command Control K does nothing on Apple platforms", { key: "k", metaKey: true, ctrlKey: true }, true, false],
    ["Command K opens the palette on Apple platforms", { key: "k", metaKey: true }, true, true],
    ["Alt held does nothing", { key: "k", ctrlKey: true, altKey: true }, false, false],
    ["Shift with a letter does nothing", { key: "K", ctrlKey: true, shiftKey: true }, false, false],
    ["an input method composing does nothing", { key: "k", ctrlKey: true, isComposing: true }, false, false],
  ])("%s", (_name, keys, apple, opens) => {
    const prevented = press(keys, apple);
    expect(store.getState().commandPalette).toBe(opens);
    expect(prevented).toHaveBeenCalledTimes(opens ? 1 : 0);
  });

  test.each(["o", "n", ",", "`"])("Shift with %s does nothing", (key) => {
    store.setState({ page: "models" });
    press({ key, ctrlKey: true, shiftKey: true });
    expect(store.getState()).toMatchObject({ page: "models", terminalOpen: false, sessions: [] });
    expect(fakeShell.sent).toHaveLength(0);
  });

  test("digits navigate with Shift held too", () => {
    press({ key: "5", ctrlKey: true, shiftKey: true });
    expect(store.getState().page).toBe("repositories");
  });
});

describe("shortcuts", () => {
  test("Ctrl K twice opens and closes the palette", () => {
    press({ key: "k", ctrlKey: true });
    press({ key: "k", ctrlKey: true });
    expect(store.getState().commandPalette).toBe(false);
  });

  test("Ctrl 3 with the palette open closes it and shows the Models page", () => {
    store.setState({ commandPalette: true });
    press({ key: "3", ctrlKey: true });
    expect(store.getState()).toMatchObject({ commandPalette: false, page: "models" });
  });

  test("Ctrl comma shows Settings and Ctrl N opens a chat session", () => {
    press({ key: ",", ctrlKey: true });
    expect(store.getState().page).toBe("settings");
    press({ key: "n", ctrlKey: true });
    expect(store.getState()).toMatchObject({ page: "chat", sessions: [{ kind: "chat", title: "New conversation" }] });
  });

  test.each([
    ["idle", false, 0],
    ["busy", true, 1],
  ])("Shift+Esc while %s", (_name, busy, stops) => {
    store.setState({ busy });
    press({ key: "Escape", shiftKey: true });
    expect(stopAll).toHaveBeenCalledTimes(stops);
  });

  test("no shortcut acts while the sign-in screen shows", () => {
    store.setState({ busy: true, loginOpen: true });
    press({ key: "Escape", shiftKey: true });
    press({ key: "k", ctrlKey: true });
    expect(stopAll).not.toHaveBeenCalled();
    expect(store.getState().commandPalette).toBe(false);
  });

  test.each([
    ["a cloud workspace", "cloud://ada/site", false],
    ["no workspace", undefined, true],
    ["a folder", "/home/ada/site", true],
  ])("backtick in %s", (_name, workspace, toggles) => {
    store.setState({ workspace, page: "settings" });
    press({ key: "`", ctrlKey: true });
    expect(store.getState()).toMatchObject({ terminalOpen: toggles, page: "settings" });
  });

  test("the open shortcut while a task runs shows the switch refusal", async () => {
    store.setState({ busy: true });
    press({ key: "o", ctrlKey: true });
    await Promise.resolve();
    expect(store.getState().error).toBe("Stop the current task before switching workspaces.");
  });
});

test.each([
  [undefined, undefined],
  ["/home/ada/projects/site", "site"],
  ["C:\\Users\\ada\\site", "site"],
  ["cloud://ada/site", "ada/site"],
])("workspaceLabel(%s) is %s", (workspace, label) => {
  expect(workspaceLabel(workspace)).toBe(label);
});
