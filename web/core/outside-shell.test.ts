// Without the desktop shell (the front end opened from a development server)
// no native command is reachable and the storage facade uses local storage.
import { CommandBridge, installOverrides, openExternal } from "./bridge";
import { StorageApi } from "./storage";
import { defaultSettings } from "./settings";
import type { SessionRecord } from "./types";

const session = (id: string): SessionRecord => ({
  id,
  title: id,
  kind: "chat",
  updated: 1,
  messages: [],
  agents: [],
  events: [],
  status: "ready",
});

beforeEach(() => localStorage.clear());

test("commands reject with the desktop-app sentence unless an override answers them", async () => {
  await expect(CommandBridge("settings_get")).rejects.toThrow(/^This action needs the Quorvane desktop app\. /);
  installOverrides({ checkpoints_list: async () => [] });
  await expect(CommandBridge("checkpoints_list")).resolves.toEqual([]);
  installOverrides(undefined);
});

test("links open in a new browsing context without an opener", async () => {
  const open = vi.spyOn(window, "open").mockReturnValue(null);
  await openExternal("https://example.com/a");
  expect(open).toHaveBeenCalledWith("https://example.com/a", "_blank", "noopener,noreferrer");
  open.mockRestore();
});

describe("StorageApi in local storage", () => {
  test("settings read as the defaults with the stored members over them", async () => {
    await expect(StorageApi.settings()).resolves.toEqual(defaultSettings);
    localStorage.setItem("quorvane:settings", JSON.stringify({ theme: "dark" }));
    await expect(StorageApi.settings()).resolves.toEqual({ ...defaultSettings, theme: "dark" });
    localStorage.setItem("quorvane:settings", "{not json");
    await expect(StorageApi.settings()).resolves.toEqual(defaultSettings);
  });

  test("a saved session goes in front, replacing its older copy, and at most 100 are kept", async () => {
    for (let i = 0; i < 101; i++) await StorageApi.saveSession(session(`s${i}`));
    await StorageApi.saveSession({ ...session("s50"), title: "again" });
    const stored = await StorageApi.sessions();
    expect(stored).toHaveLength(100);
    expect(stored[0]).toMatchObject({ id: "s50", title: "again" });
    expect(stored.filter((entry) => entry.id === "s50")).toHaveLength(1);
    await StorageApi.deleteSession("s50");
    expect((await StorageApi.sessions()).some((entry) => entry.id === "s50")).toBe(false);
  });
});
