import { fakeShell } from "./native-fake";
import { CommandBridge, installOverrides, openExternal, type OverrideTable } from "./bridge";
import { errorText, NOT_A_REPOSITORY } from "./errors";
import { JsonText } from "./native";

afterEach(() => {
  fakeShell.reset();
  installOverrides(undefined);
});

describe("CommandBridge", () => {
  const cloudTable = (): OverrideTable => ({
    file_read: async (args) => ({ path: args.path, hash: "h", content: "staged" }),
    checkpoints_list: async () => [],
  });

  test("an installed table answers its own commands and nothing else", async () => {
    fakeShell.answer("workspace_current", "/home/ada/project");
    installOverrides(cloudTable());
    await expect(CommandBridge("file_read", { path: "a.txt" })).resolves.toEqual({ path: "a.txt", hash: "h", content: "staged" });
    await expect(CommandBridge("workspace_current")).resolves.toBe("/home/ada/project");
    expect(fakeShell.commands()).toEqual(["workspace_current"]);
  });

  test("checkpoints_list reaches native without a table and the table with one", async () => {
    fakeShell.answer("checkpoints_list", [{ id: "c1", label: "before edit", time: 1, truncated: false }]);
    await expect(CommandBridge("checkpoints_list")).resolves.toHaveLength(1);
    installOverrides(cloudTable());
    await expect(CommandBridge("checkpoints_list")).resolves.toEqual([]);
    expect(fakeShell.calls("checkpoints_list")).toHaveLength(1);
  });

  test("inherited members of the table are not handlers", async () => {
    fakeShell.route("toString", () => "native");
    installOverrides(cloudTable());
    // @ts-expect-error: no command of the table is named so
    await expect(CommandBridge("toString")).resolves.toBe("native");
  });

  test("a handler that throws before answering rejects the call rather than throwing at the caller", async () => {
    installOverrides({
      file_read: () => {
        throw new Error("This cloud workspace is closed.");
      },
    });
    let call: Promise<unknown> | undefined;
    expect(() => {
      call = CommandBridge("file_read", { path: "a.txt" });
    }).not.toThrow();
    await expect(call).rejects.toThrow("This cloud workspace is closed.");
    expect(fakeShell.sent).toHaveLength(0);
  });

  test("removing the table sends every command to native again", async () => {
    fakeShell.answer("file_read", { path: "a.txt", hash: "n", content: "on disk" });
    installOverrides(cloudTable());
    installOverrides(undefined);
    await expect(CommandBridge("file_read", { path: "a.txt" })).resolves.toMatchObject({ content: "on disk" });
  });

  test("a command without arguments carries an empty object", async () => {
    fakeShell.answer("settings_get", {});
    await CommandBridge("settings_get");
    expect(fakeShell.sent[0]).toMatchObject({ cmd: "settings_get", args: {} });
  });

  test("a native error text rejects the call unchanged", async () => {
    fakeShell.fail("session_save", "Session exceeds 8 MB.");
    await expect(CommandBridge("session_save", { session: {} })).rejects.toBe("Session exceeds 8 MB.");
  });
});

describe("openExternal", () => {
  test.each([
    "https://example.com",
    "https://example.com:8443/path?q=1#top",
    "http://localhost:5173/preview",
    "http://127.0.0.1:3000",
    "http://LOCALHOST/",
  ])("hands %s to the shell's opener as given", async (url) => {
    fakeShell.answer("plugin:opener|open_url", null);
    await openExternal(url);
    expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url }]);
  });

  test.each([
    "http://192.168.1.10:8080",
    "http://[::1]:3000",
    "http://example.com",
    "file:///etc/passwd",
    "mailto:ada@example.com",
    "javascript:alert(1)",
  ])("refuses %s", async (url) => {
    await expect(openExternal(url)).rejects.toThrow("Only HTTPS links and localhost previews are supported.");
    expect(fakeShell.sent).toHaveLength(0);
  });

  test("a bare host name fails in the URL parser", async () => {
    await expect(openExternal("example.com")).rejects.toThrow(TypeError);
  });

  test("the opener is never answered by an override", async () => {
    fakeShell.answer("plugin:opener|open_url", null);
    installOverrides({ "plugin:opener|open_url": async () => "override" } as unknown as OverrideTable);
    await openExternal("https://example.com");
    expect(fakeShell.calls("plugin:opener|open_url")).toHaveLength(1);
  });

  test("a refusal by the opener is passed on", async () => {
    fakeShell.fail("plugin:opener|open_url", "Not allowed to open url");
    await expect(openExternal("https://example.com")).rejects.toBe("Not allowed to open url");
  });
});

describe("errorText", () => {
  const long = (n: number) => "x".repeat(n);

  test.each<[string, unknown, string]>([
    ["a prefixed text", "Error: Workspace changed. Prepare the operation again.", "Workspace changed. Prepare the operation again."],
    ["an error object", new Error("Workspace changed. Prepare the operation again."), "Workspace changed. Prepare the operation again."],
    ["an error without a message", new Error(""), "Error"],
    ["a TypeError keeps its name", new TypeError("bad"), "TypeError: bad"],
    ["only the first prefix goes", "Error: Error: twice", "Error: twice"],
    ["the prefix is case-sensitive", "error: lower", "error: lower"],
    ["other values use their text form", 42, "42"],
    ["white space is trimmed", "  \n spaced out \t", "spaced out"],
    ["white space only", "   ", ""],
    ["git hint anywhere in any case", "fatal: NOT A Git Repository (or any parent)", NOT_A_REPOSITORY],
    ["git hint in an error object", new Error("x: not a git repository"), NOT_A_REPOSITORY],
    ["a usage block is dropped", "git: unknown switch `q'\n   usage: git status [<options>]", "git: unknown switch `q'"],
    ["usage after blank lines", "bad option \n\n\tUSAGE: tool [x]", "bad option"],
    ["usage at the start stays", "usage: tool", "usage: tool"],
    ["usage not after a line feed stays", "see usage: tool", "see usage: tool"],
    ["secrets are redacted", "push failed for ghp_ABCDEFGHIJKL1", "push failed for [REDACTED]"],
    ["exactly 600 units stay whole", long(600), long(600)],
    ["601 units are cut to 597 and an ellipsis", long(601), long(597) + "…"],
  ])("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  test("a token across the cut is redacted before the cut is made", () => {
    // 613 units with the token over position 600; redacted first, it fits.
    const text = long(585) + " sk-abcdefghij1234567890 " + long(3);
    expect(errorText(text)).toBe(long(585) + " [REDACTED] " + long(3));
  });

  test("a token inside the first 600 units still shows redacted in a cut text", () => {
    const text = "key ghp_ABCDEFGHIJKL1 " + long(700);
    const shown = errorText(text);
    expect(shown.startsWith("key [REDACTED] ")).toBe(true);
    expect(shown).toHaveLength(598);
  });

  test("a surrogate pair at the cut is not split", () => {
    const text = long(596) + "😀" + long(10);
    expect(errorText(text)).toBe(long(596) + "…");
  });
});

test("an override handler receives a prewritten argument as its value", async () => {
  let seen: unknown;
  installOverrides({
    tool_prepare: async (args) => {
      seen = args;
      return { id: "p", tool: "read_file", args: null, agentId: "main" };
    },
  });
  // @ts-expect-error: a key the table does not declare still reaches the handler
  await CommandBridge("tool_prepare", { tool: "read_file", args: new JsonText('{"id":"s","n":[1]}'), agentId: "main", other: 2 });
  expect(seen).toEqual({ tool: "read_file", args: { id: "s", n: [1] }, agentId: "main", other: 2 });
  expect(fakeShell.sent).toEqual([]);
});
