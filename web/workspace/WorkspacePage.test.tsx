import { deferred, fakeShell, flush } from "../core/native-fake";
import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { renderWithStore, testStore } from "../kit/testing";
import type { CodeEditorProps } from "./CodeEditor";
import { FakeWorkspace, STALE_HASH } from "./fake-workspace";
import WorkspacePage from "./WorkspacePage";
import { PARTIAL_RESTORE } from "./useCheckpoints";
import { FILE_SAVED } from "./useSaveFile";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

// The real editor needs a browser engine; a text area stands in for it with
// the same contract (it shows `value` and reports typing with its path).
vi.mock("./CodeEditor", () => ({
  default: ({ path, value, onChange }: CodeEditorProps) =>
    path === undefined ? null : (
      <textarea aria-label="Code editor" value={value} onChange={(event) => onChange(path, event.target.value)} />
    ),
}));

let disk: FakeWorkspace;

beforeEach(() => {
  fakeShell.reset();
  store = testStore({ workspace: "/home/ada/site", ready: true });
  disk = new FakeWorkspace({ "src/app.ts": "const a = 1;\n", "README.md": "# Site\n", "notes.txt": "todo\n" });
  disk.install(fakeShell);
});

async function renderPage() {
  const user = userEvent.setup();
  renderWithStore(<WorkspacePage />, store);
  await screen.findByRole("button", { name: "README.md" });
  return user;
}

async function openFromTree(user: ReturnType<typeof userEvent.setup>, name: string) {
  await user.click(screen.getByRole("button", { name }));
  return screen.findByRole("textbox", { name: "Code editor" });
}

function type(editor: HTMLElement, text: string) {
  fireEvent.change(editor, { target: { value: text } });
}

const tab = (name: string) => screen.getByRole("tab", { name: new RegExp(`^${name}`) });
const treeRow = (path: string) => document.querySelector<HTMLElement>(`.tree-row[title="${path}"]`)!;
const unsavedIn = (element: HTMLElement) => within(element).queryByLabelText("Unsaved changes");

test("the explorer shows the workspace's name and its folders first; a folder opens a nested level", async () => {
  const user = await renderPage();
  expect(screen.getByText("site", { selector: ".explorer-root" })).toHaveClass("explorer-root");
  const rows = screen.getAllByRole("button").filter((button) => button.classList.contains("tree-row"));
  expect(rows.map((row) => row.textContent)).toEqual(["src", "README.md", "notes.txt"]);
  await user.click(screen.getByRole("button", { name: "src" }));
  const nested = await screen.findByRole("button", { name: "app.ts" });
  expect(nested).toHaveStyle({ paddingLeft: "26px" });
  expect(fakeShell.calls("directory_list")).toEqual([{ path: "." }, { path: "src" }]);
});

test("a listing of the previous workspace that answers after the switch is dropped", async () => {
  const before = deferred<unknown>();
  const other = new FakeWorkspace({ "main.go": "package main\n" });
  fakeShell.on("directory_list", () => before.promise);
  renderWithStore(<WorkspacePage />, store);
  await flush();
  expect(fakeShell.calls("directory_list")).toEqual([{ path: "." }]);
  other.install(fakeShell);
  fakeShell.answer("workspace_open", "/home/ada/other");
  await act(() => store.getState().openWorkspace());
  expect(await screen.findByRole("button", { name: "main.go" })).toBeInTheDocument();
  // The first workspace's root answers only now.
  await act(async () => {
    before.resolve([{ directory: false, name: "README.md", path: "README.md" }]);
    await flush();
  });
  expect(screen.getByRole("button", { name: "main.go" })).toBeInTheDocument();
  expect(screen.queryByRole("button", { name: "README.md" })).not.toBeInTheDocument();
});

test("typing back the file's text clears the unsaved dot on the tab and in the tree", async () => {
  const user = await renderPage();
  const editor = await openFromTree(user, "README.md");
  type(editor, "# Site!\n");
  expect(unsavedIn(tab("README.md"))).toBeInTheDocument();
  expect(unsavedIn(treeRow("README.md"))).toBeInTheDocument();
  expect(screen.getByRole("button", { name: /^Save/ })).toBeEnabled();
  type(editor, "# Site\n");
  expect(unsavedIn(tab("README.md"))).not.toBeInTheDocument();
  expect(unsavedIn(treeRow("README.md"))).not.toBeInTheDocument();
  expect(store.getState().dirty).toEqual({});
  expect(screen.getByRole("button", { name: /^Save/ })).toBeDisabled();
});

test("Ctrl+S saves with the open revision, also with the focus outside the editor; Ctrl+Shift+S does not", async () => {
  const user = await renderPage();
  const editor = await openFromTree(user, "notes.txt");
  type(editor, "done\n");
  await user.click(screen.getByRole("searchbox", { name: "Search workspace" }));
  await user.keyboard("{Control>}{Shift>}s{/Shift}{/Control}");
  await act(() => flush());
  expect(fakeShell.calls("tool_prepare")).toEqual([]);

  await user.keyboard("{Control>}s{/Control}");
  await act(() => flush());
  expect(fakeShell.calls("tool_prepare")).toEqual([
    { tool: "write_file", args: { path: "notes.txt", content: "done\n", expectedHash: disk.hash("todo\n") }, agentId: "user" },
  ]);
  expect(disk.files.get("notes.txt")).toBe("done\n");
  const state = store.getState();
  expect(state.notice).toBe(FILE_SAVED);
  expect(state.dirty).toEqual({});
  expect(state.files).toEqual([{ path: "notes.txt", content: "done\n", hash: disk.hash("done\n") }]);
  // The tree was listed again after the save.
  expect(fakeShell.calls("directory_list").length).toBeGreaterThan(1);
});

test("a save against a file changed on disk fails and keeps the unsaved text", async () => {
  const user = await renderPage();
  const editor = await openFromTree(user, "notes.txt");
  disk.files.set("notes.txt", "changed elsewhere\n");
  type(editor, "mine\n");
  await user.click(screen.getByRole("button", { name: /^Save/ }));
  await act(() => flush());
  expect(store.getState().error).toBe(STALE_HASH);
  expect(store.getState().dirty).toEqual({ "notes.txt": "mine\n" });
  expect(disk.files.get("notes.txt")).toBe("changed elsewhere\n");
  expect(screen.getByRole("textbox", { name: "Code editor" })).toHaveValue("mine\n");
});

test("text typed while a save runs stays unsaved", async () => {
  const user = await renderPage();
  const editor = await openFromTree(user, "notes.txt");
  const held = deferred<void>();
  fakeShell.on("tool_prepare", async (args) => {
    await held.promise;
    return { id: "op-save", tool: args.tool, args: args.args, agentId: args.agentId, needsApproval: false, approved: true };
  });
  fakeShell.on("tool_execute", () => {
    disk.files.set("notes.txt", "first\n");
    return { bytes: 6, hash: disk.hash("first\n"), path: "notes.txt" };
  });
  type(editor, "first\n");
  await user.keyboard("{Control>}s{/Control}");
  type(editor, "first and more\n");
  await act(async () => {
    held.resolve();
    await flush();
  });
  const state = store.getState();
  expect(state.files[0]).toEqual({ path: "notes.txt", content: "first\n", hash: disk.hash("first\n") });
  expect(state.dirty).toEqual({ "notes.txt": "first and more\n" });
  expect(unsavedIn(tab("notes.txt"))).toBeInTheDocument();
});

test("clicking a search hit twice reads the file once and shows it", async () => {
  const user = await renderPage();
  const search = screen.getByRole("searchbox", { name: "Search workspace" });
  await user.type(search, "const{Enter}");
  const hit = await screen.findByRole("button", { name: /^src\/app\.ts:1/ });
  expect(within(hit).getByText("1").tagName).toBe("STRONG");
  await user.dblClick(hit);
  await user.click(hit);
  await act(() => flush());
  expect(fakeShell.calls("file_read")).toEqual([{ path: "src/app.ts" }]);
  expect(store.getState().files.map((file) => file.path)).toEqual(["src/app.ts"]);
  expect(screen.getByRole("textbox", { name: "Code editor" })).toHaveValue("const a = 1;\n");

  await user.clear(search);
  expect(screen.queryByRole("button", { name: /src\/app.ts:1/ })).not.toBeInTheDocument();
  await user.type(search, "nowhere{Enter}");
  expect(await screen.findByText("No matches for “nowhere”.")).toBeInTheDocument();
});

test("closing an unsaved tab asks first; discarding closes it and the last remaining file becomes active", async () => {
  const user = await renderPage();
  await openFromTree(user, "README.md");
  const editor = await openFromTree(user, "notes.txt");
  type(editor, "changed\n");
  await user.click(screen.getByRole("button", { name: "Close notes.txt" }));
  const dialog = screen.getByRole("dialog", { name: "Discard unsaved changes?" });
  expect(dialog).toHaveTextContent("Your unsaved edits to notes.txt will be lost. The file on disk stays as it is.");
  await user.click(within(dialog).getByRole("button", { name: "Discard changes" }));
  const state = store.getState();
  expect(state.files.map((file) => file.path)).toEqual(["README.md"]);
  expect(state.activeFile).toBe("README.md");
  expect(state.dirty).toEqual({});
  expect(disk.files.get("notes.txt")).toBe("todo\n");

  await user.click(screen.getByRole("button", { name: "Close README.md" }));
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  expect(screen.getByText("Your files, front and center.")).toBeInTheDocument();
});

async function openCheckpoints(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("tab", { name: "Checkpoints" }));
  await act(() => flush());
}

test("checkpoints: saved with the manual label, listed with a partial badge, and no Restore while a file is unsaved", async () => {
  const user = await renderPage();
  await openCheckpoints(user);
  expect(screen.getByText("No checkpoints yet. Save one before a risky change.")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Save checkpoint" }));
  await act(() => flush());
  expect(fakeShell.calls("tool_prepare").at(-1)).toMatchObject({ tool: "create_checkpoint", args: { label: "Manual checkpoint" } });
  disk.checkpoints.push({ id: "big", label: "Before file edit", time: 1_700_000_500_000, truncated: true, files: new Map() });
  await openCheckpoints(user);
  expect(screen.getByText("Partial")).toHaveAttribute(
    "title",
    "The workspace was larger than a checkpoint can hold, so only part of it was captured.",
  );
  const restores = () => screen.getAllByRole("button", { name: "Restore" });
  expect(restores()).toHaveLength(2);
  restores().forEach((button) => expect(button).toBeEnabled());

  const editor = await openFromTree(user, "notes.txt");
  type(editor, "unsaved\n");
  restores().forEach((button) => expect(button).toBeDisabled());
  type(editor, "todo\n");
  restores().forEach((button) => expect(button).toBeEnabled());
  act(() => store.setState({ busy: true }));
  restores().forEach((button) => expect(button).toBeDisabled());
});

test("a confirmed and approved restore closes every tab and reloads the list", async () => {
  const user = await renderPage();
  await openFromTree(user, "README.md");
  await openFromTree(user, "notes.txt");
  disk.checkpoints.push({
    id: "old",
    label: "Manual checkpoint",
    time: 1_700_000_000_000,
    truncated: true,
    files: new Map([["notes.txt", "from before\n"]]),
  });
  await openCheckpoints(user);
  await user.click(screen.getByRole("button", { name: "Restore" }));
  const dialog = screen.getByRole("dialog", { name: "Restore this checkpoint?" });
  expect(dialog).toHaveTextContent("Captured text files are restored. A safety backup is saved first, and newer files remain.");
  await user.click(within(dialog).getByRole("button", { name: "Restore checkpoint" }));
  await act(() => flush());
  // The restore always asks; the approval dialog lives with the shell.
  const [request] = store.getState().approvals;
  expect(request).toMatchObject({ tool: "restore_checkpoint", args: { id: "old" }, agentId: "user" });
  await act(async () => {
    store.getState().decide(request!.id, true);
    await flush(20);
  });
  expect(fakeShell.calls("tool_decide")).toEqual([{ id: request!.id, approved: true }]);
  expect(disk.files.get("notes.txt")).toBe("from before\n");
  const state = store.getState();
  expect(state.files).toEqual([]);
  expect(state.activeFile).toBeUndefined();
  expect(state.notice).toBe(PARTIAL_RESTORE);
  expect(screen.getByText("Before restore / safety backup")).toBeInTheDocument();
});

test("a denied restore changes nothing and says so", async () => {
  const user = await renderPage();
  await openFromTree(user, "README.md");
  disk.checkpoints.push({ id: "old", label: "Manual checkpoint", time: 1, truncated: false, files: new Map() });
  await openCheckpoints(user);
  await user.click(screen.getByRole("button", { name: "Restore" }));
  await user.click(screen.getByRole("button", { name: "Restore checkpoint" }));
  await act(() => flush());
  await act(async () => {
    store.getState().decide(store.getState().approvals[0]!.id, false);
    await flush(20);
  });
  expect(store.getState().error).toBe("User denied this operation.");
  expect(store.getState().files.map((file) => file.path)).toEqual(["README.md"]);
  expect(fakeShell.calls("tool_execute")).toEqual([]);
});

test("a diff of thousands of lines shows each line once, in order, marked as it begins", async () => {
  // Added, removed and context lines, and now and then an empty one.
  const lines = Array.from({ length: 2050 }, (_, i) => (i % 7 === 0 ? "" : `${"+- "[i % 3]}line ${i}`));
  disk.diff = `${lines.join("\n")}\n`;
  const user = await renderPage();
  await user.click(screen.getByRole("tab", { name: "Changes" }));
  await act(() => flush());
  const view = document.querySelector(".diff-view")!;
  const rows = [...view.querySelectorAll("div")].filter((element) => element.childElementCount === 0);
  expect(rows.map((row) => row.textContent)).toEqual(lines.map((line) => (line === "" ? " " : line)));
  expect(rows.map((row) => row.className)).toEqual(
    lines.map((line) => (line.startsWith("+") ? "diff-add" : line.startsWith("-") ? "diff-remove" : "")),
  );
});

test("the changes tab shows the diff with added and removed lines, or the reason it cannot", async () => {
  disk.diff = "--- a/notes.txt\n+++ b/notes.txt\n-todo\n+done\n";
  const user = await renderPage();
  await user.click(screen.getByRole("tab", { name: "Changes" }));
  await act(() => flush());
  expect(screen.getByText("+done")).toHaveClass("diff-add");
  expect(screen.getByText("--- a/notes.txt")).toHaveClass("diff-remove");
  expect(fakeShell.calls("tool_prepare").at(-1)).toEqual({ tool: "git_diff", args: {}, agentId: "user" });

  disk.diff = "";
  await user.click(screen.getByRole("button", { name: "Refresh files" }));
  await act(() => flush());
  expect(screen.getByText("No tracked changes. New untracked files appear in Source control.")).toBeInTheDocument();

  disk.diff = new Error("fatal: not a git repository (or any of the parent directories): .git");
  await user.click(screen.getByRole("button", { name: "Refresh files" }));
  await act(() => flush());
  expect(
    screen.getByText(
      "This folder is not a Git repository. Open or clone a repository to use source control. You can still edit files here.",
    ),
  ).toBeInTheDocument();
  expect(store.getState().error).toBeUndefined();
});

test("the panel toggle hides the content; the end of an agent task lists the tree again", async () => {
  const user = await renderPage();
  await user.click(screen.getByRole("tab", { name: "Terminal" }));
  expect(store.getState().terminalOpen).toBe(true);
  await user.click(screen.getByRole("button", { name: "Hide panel (Ctrl `)" }));
  expect(store.getState().terminalOpen).toBe(false);
  expect(screen.getByRole("button", { name: "Show panel (Ctrl `)" })).toBeInTheDocument();

  const listed = fakeShell.calls("directory_list").length;
  act(() => store.setState({ busy: true }));
  await act(() => flush());
  expect(fakeShell.calls("directory_list")).toHaveLength(listed);
  act(() => store.setState({ busy: false }));
  await act(() => flush());
  expect(fakeShell.calls("directory_list")).toHaveLength(listed + 1);
});

test("a new file is written empty without a hash and opened; an existing path is refused and kept", async () => {
  const user = await renderPage();
  await user.click(screen.getByRole("button", { name: "New file" }));
  const create = screen.getByRole("button", { name: "Create file" });
  expect(create).toBeDisabled();
  await user.type(screen.getByRole("textbox", { name: "File path" }), "  src/new.ts  {Enter}");
  await act(() => flush());
  expect(fakeShell.calls("tool_prepare").at(-1)).toEqual({
    tool: "write_file",
    args: { path: "src/new.ts", content: "" },
    agentId: "user",
  });
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  expect(store.getState().activeFile).toBe("src/new.ts");

  await user.click(screen.getByRole("button", { name: "New file" }));
  expect(screen.getByRole("textbox", { name: "File path" })).toHaveValue("");
  await user.type(screen.getByRole("textbox", { name: "File path" }), "README.md{Enter}");
  await act(() => flush());
  expect(store.getState().error).toBe(STALE_HASH);
  expect(disk.files.get("README.md")).toBe("# Site\n");
  expect(screen.getByRole("dialog", { name: "New file" })).toBeInTheDocument();
});

test("the preview opens a localhost address and refuses any other host", async () => {
  const user = await renderPage();
  await user.click(screen.getByRole("button", { name: "Open browser preview" }));
  const field = screen.getByRole("textbox", { name: "Preview URL" });
  expect(field).toHaveValue("http://localhost:3000");
  await user.clear(field);
  await user.type(field, "http://example.com:3000{Enter}");
  await act(() => flush());
  expect(store.getState().error).toBe("Project previews must use localhost.");
  expect(fakeShell.commands()).not.toContain("plugin:opener|open_url");
  fakeShell.answer("plugin:opener|open_url", null);
  await user.clear(field);
  await user.type(field, "http://127.0.0.1:5173{Enter}");
  await act(() => flush());
  expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: "http://127.0.0.1:5173/" }]);
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
});

test("a cloud workspace offers only its staged changes and no browser preview", async () => {
  store = testStore({
    workspace: "cloud://ada/site",
    ready: true,
    cloud: {
      repo: "ada/site",
      defaultBranch: "main",
      branch: "quorvane/task",
      base: "0123456789abcdef0123456789abcdef01234567",
      published: false,
      staged: [
        { path: "a.txt", status: "M", conflict: false },
        { path: "b.txt", status: "A", conflict: false },
      ],
    },
  });
  await renderPage();
  expect(screen.getByText("ada/site", { selector: ".explorer-root" })).toHaveClass("explorer-root");
  expect(screen.getAllByRole("tab").map((entry) => entry.textContent)).toEqual(["Staged changes (2)"]);
  expect(screen.queryByRole("button", { name: "Open browser preview" })).not.toBeInTheDocument();
  expect(screen.getByText("Find anything")).toBeInTheDocument();
  expect(screen.queryByText("Toggle terminal")).not.toBeInTheDocument();
  expect(screen.getByRole("button", { name: "Show panel" })).toBeInTheDocument();
});
