import { fakeShell } from "./native-fake";
import { StorageApi } from "./storage";
import { defaultSettings } from "./settings";

afterEach(() => fakeShell.reset());

test("inside the shell each method is its one native command, the answers unchanged", async () => {
  fakeShell.answer("settings_get", { theme: "dark" }).answer("settings_save", null).answer("session_delete", null);
  await expect(StorageApi.settings()).resolves.toEqual({ theme: "dark" });
  await StorageApi.saveSettings(defaultSettings);
  await StorageApi.deleteSession("s1");
  expect(fakeShell.sent.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
    { cmd: "settings_get", args: {} },
    { cmd: "settings_save", args: { settings: defaultSettings, confirmPaid: false } },
    { cmd: "session_delete", args: { id: "s1" } },
  ]);
});

test("a refused session save rejects with the native text", async () => {
  fakeShell.fail("session_save", "Session exceeds 8 MB.");
  await expect(
    StorageApi.saveSession({ id: "s", title: "t", kind: "chat", updated: 0, messages: [], agents: [], events: [], status: "ready" }),
  ).rejects.toBe("Session exceeds 8 MB.");
});

test("a session saved with its own text goes out as that text, mended where a surrogate is lone", async () => {
  fakeShell.answer("session_save", null);
  const session = { id: "s", title: "caf\u00e9 \ud83d\ude00 a\ud800b", kind: "chat", updated: 0, messages: [], agents: [], events: [], status: "ready" };
  const text = JSON.stringify(session);
  await StorageApi.saveSession(session, text);
  // Written exactly once: the posted text holds the caller's text, key order and all.
  const posted = fakeShell.texts[0]!;
  expect(posted).toContain(text.replace("\\ud800", "\\ufffd"));
  expect(fakeShell.calls("session_save")[0]).toEqual({ session: { ...session, title: "caf\u00e9 \ud83d\ude00 a\ufffdb" } });
});
