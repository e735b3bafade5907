import { fakeShell, flush } from "../core/native-fake";
import { act, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { initialSourceControl } from "../core/state";
import type { AppStoreApi } from "../core/store";
import type { GitState, SourceControlState } from "../core/types";
import { renderWithStore, testStore } from "../kit/testing";
import type { CodeEditorProps } from "./CodeEditor";
import { DESTINATION_CHANGED, FakeWorkspace, fakeGit, NOT_A_REPOSITORY, NO_ORIGIN_MESSAGE } from "./fake-workspace";
import { BRANCH_PUSHED, COMMITTED_AND_PUSHED, LOCAL_COMMIT_CREATED, SourceControl } from "./SourceControl";
import WorkspacePage from "./WorkspacePage";

vi.mock("./CodeEditor", () => ({
  default: ({ path, value, onChange }: CodeEditorProps) =>
    path === undefined ? null : (
      <textarea aria-label="Code editor" value={value} onChange={(event) => onChange(path, event.target.value)} />
    ),
}));

const REMOTE = "https://github.com/octo/site.git";

let store: AppStoreApi;
let disk: FakeWorkspace;

beforeEach(() => {
  fakeShell.reset();
  store = testStore({ workspace: "/home/ada/site", ready: true, credentials: { github: true } });
  disk = new FakeWorkspace({ "src/app.ts": "const a = 1;\n", "README.md": "# Site\n", "notes.txt": "todo\n" });
  disk.git = fakeGit({ changed: new Set(["notes.txt", "src/app.ts"]) });
  disk.install(fakeShell);
});

async function renderPage() {
  const user = userEvent.setup();
  renderWithStore(<WorkspacePage />, store);
  await screen.findByRole("button", { name: "README.md" });
  return user;
}

async function openPanel(user: ReturnType<typeof userEvent.setup>, button = "Source control") {
  await user.click(within(document.querySelector<HTMLElement>(".explorer-git")!).getByRole("button", { name: button }));
  await act(() => flush());
  return screen.getByRole("dialog", { name: "Source control" });
}

const preparedTools = () => fakeShell.calls("tool_prepare").map(({ tool, args, agentId }) => ({ tool, args, agentId }));

describe("what the panel shows", () => {
  test.each([
    ["a folder that is not a repository", () => (disk.git = undefined), NOT_A_REPOSITORY],
    ["no workspace open", () => (disk.gitStateError = "Open a workspace first."), "Open a workspace first."],
  ])("%s: the sentence and nothing else", async (_, arrange, text) => {
    arrange();
    const user = await renderPage();
    const dialog = await openPanel(user);
    expect(within(dialog).getByText(text, { selector: "pre" })).toBeInTheDocument();
    expect(within(dialog).queryByRole("textbox")).not.toBeInTheDocument();
    expect(within(dialog).getAllByRole("button").map((button) => button.textContent)).toEqual([""]);
  });

  test("both explorer buttons read the repository; its status text heads the panel", async () => {
    const user = await renderPage();
    const dialog = await openPanel(user, "Push to GitHub");
    expect(fakeShell.calls("git_repository_state")).toEqual([{}]);
    expect(within(dialog).getByText(/^## quorvane\/task/, { selector: "pre" }).textContent).toBe(
      "## quorvane/task\n M notes.txt\n M src/app.ts",
    );
    expect(within(dialog).getByText(REMOTE)).toBeInTheDocument();
    expect(within(dialog).getByRole("textbox", { name: "Feature branch" })).toHaveValue("quorvane/");
    expect(within(dialog).queryByRole("alert")).not.toBeInTheDocument();
  });

  test("a repository without an origin: its status, the inline error, and no grant to give", async () => {
    disk.git = fakeGit({ remote: undefined, changed: new Set(["notes.txt"]) });
    const user = await renderPage();
    const dialog = await openPanel(user);
    expect(within(dialog).getByText(/^## quorvane\/task/, { selector: "pre" })).toBeInTheDocument();
    expect(within(dialog).getByRole("alert")).toHaveTextContent(NO_ORIGIN_MESSAGE);
    expect(within(dialog).getByText("Set a GitHub origin first.")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Allow automatic pushes…" })).toBeDisabled();
    expect(within(dialog).getByRole("button", { name: "Push to GitHub" })).toBeDisabled();
  });

  test("the state read in one workspace is never shown in the next", async () => {
    const user = await renderPage();
    await openPanel(user);
    const other = new FakeWorkspace({ "main.go": "package main\n" });
    other.install(fakeShell);
    fakeShell.answer("workspace_open", "/home/ada/other");
    await act(() => store.getState().openWorkspace());
    const dialog = screen.getByRole("dialog", { name: "Source control" });
    expect(within(dialog).getByText("Reading Git status…")).toBeInTheDocument();
    expect(within(dialog).queryByText(REMOTE)).not.toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "Commit open files" })).not.toBeInTheDocument();
  });

  test("an answer for the folder that was open before a switch is dropped", async () => {
    let answer: (value: unknown) => void = () => undefined;
    fakeShell.on("git_repository_state", () => new Promise((resolve) => (answer = resolve)));
    await renderPage();
    const loading = store.getState().loadGitState();
    await act(() => flush());
    act(() => store.getState().set({ workspace: "/home/ada/other" }));
    answer(disk.gitState());
    await act(() => loading);
    expect(store.getState().sourceControl.git).toBeUndefined();
  });

  test("a cloud workspace offers no source control; the page may put its own view there", async () => {
    store = testStore({
      workspace: "cloud://ada/site",
      ready: true,
      cloud: {
        repo: "ada/site",
        defaultBranch: "main",
        branch: "quorvane/task",
        base: "0123456789abcdef0123456789abcdef01234567",
        published: false,
        staged: [],
      },
    });
    const cloudPanel = { Notice: () => null, Explorer: () => <div role="region" aria-label="Cloud review" /> };
    renderWithStore(<WorkspacePage cloudPanel={cloudPanel} />, store);
    await screen.findByRole("button", { name: "README.md" });
    expect(document.querySelector(".explorer-git")).toBeNull();
    expect(screen.queryByRole("button", { name: "Source control" })).not.toBeInTheDocument();
    expect(screen.getByRole("region", { name: "Cloud review" })).toBeInTheDocument();
  });
});

describe("which buttons are disabled", () => {
  const git: GitState = {
    repository: true,
    autoPush: false,
    branch: "quorvane/task",
    canPush: true,
    files: ["notes.txt"],
    remote: REMOTE,
    status: "## quorvane/task",
    stdout: "## quorvane/task",
  };
  const names = [
    "Commit open files",
    "Push to GitHub",
    "Review changes & commit and push",
    "Allow automatic pushes…",
    "Revoke automatic pushes",
    "Allow for this repository",
    "Commit & push",
  ] as const;
  type Name = (typeof names)[number];

  interface Case {
    what: string;
    panel?: Partial<SourceControlState>;
    git?: Partial<GitState>;
    github?: boolean;
    openFiles?: boolean;
    unsaved?: boolean;
    disabled: Name[];
  }
  const cases: Case[] = [
    { what: "ready for everything", disabled: [] },
    { what: "no commit message", panel: { commitMessage: "" }, disabled: ["Commit open files", "Review changes & commit and push"] },
    { what: "a message of spaces", panel: { commitMessage: "   " }, disabled: ["Review changes & commit and push"] },
    { what: "no file open", openFiles: false, disabled: ["Commit open files"] },
    { what: "an unsaved editor text", unsaved: true, disabled: ["Commit open files", "Review changes & commit and push"] },
    {
      what: "while working",
      panel: { working: true },
      disabled: ["Review changes & commit and push", "Allow automatic pushes…", "Allow for this repository", "Commit & push"],
    },
    {
      what: "a branch outside the prefix",
      git: { branch: "main", canPush: false },
      disabled: ["Push to GitHub", "Review changes & commit and push"],
    },
    {
      what: "no GitHub credential",
      github: false,
      disabled: ["Push to GitHub", "Review changes & commit and push", "Allow automatic pushes…"],
    },
    { what: "no changed files", git: { files: [] }, disabled: ["Review changes & commit and push"] },
    { what: "a grant held, no credential, no remote", git: { autoPush: true, remote: undefined }, github: false, disabled: ["Push to GitHub", "Review changes & commit and push"] },
  ];

  test.each(cases)("$what", ({ panel, git: gitPatch, github = true, openFiles = true, unsaved = false, disabled }) => {
    const state = { ...git, ...gitPatch };
    store = testStore({
      workspace: "/home/ada/site",
      ready: true,
      credentials: { github },
      files: openFiles ? [{ path: "README.md", content: "# Site\n", hash: "h" }] : [],
      dirty: unsaved ? { "README.md": "# Site!\n" } : {},
      sourceControl: {
        ...initialSourceControl(),
        open: true,
        grantOpen: true,
        reviewOpen: true,
        readIn: "/home/ada/site",
        text: "## quorvane/task",
        git: state,
        commitMessage: "Fix the title",
        ...panel,
      },
    });
    renderWithStore(<SourceControl onRefresh={() => undefined} />, store);
    const working = panel?.working === true;
    const shown = names.filter((name) => {
      if (name === "Push to GitHub" && working) return false;
      if (name === "Allow automatic pushes…") return state.autoPush !== true;
      if (name === "Revoke automatic pushes") return state.autoPush === true;
      return true;
    });
    const found = shown.map((name) => [name, screen.getByRole("button", { name, hidden: true })] as const);
    if (working) expect(screen.getByRole("button", { name: "Working…", hidden: true })).toBeDisabled();
    expect(found.filter(([, button]) => (button as HTMLButtonElement).disabled).map(([name]) => name)).toEqual(
      shown.filter((name) => disabled.includes(name)),
    );
  });
});

describe("changing the repository", () => {
  test("branches and a commit of the open files go through the gateway as the user", async () => {
    const user = await renderPage();
    await user.click(screen.getByRole("button", { name: "README.md" }));
    await screen.findByRole("textbox", { name: "Code editor" });
    const dialog = await openPanel(user);
    const branch = within(dialog).getByRole("textbox", { name: "Feature branch" });
    await user.type(branch, "docs");
    await user.click(within(dialog).getByRole("button", { name: "Create branch" }));
    await act(() => flush());
    expect(store.getState().notice).toBe("Created quorvane/docs.");

    const listings = fakeShell.calls("directory_list").length;
    await user.click(within(dialog).getByRole("button", { name: "Switch branch" }));
    await act(() => flush());
    expect(store.getState().notice).toBe("Switched to quorvane/docs.");
    expect(fakeShell.calls("directory_list").length).toBeGreaterThan(listings);

    await user.type(within(dialog).getByRole("textbox", { name: "Commit message" }), "Explain the site");
    await user.click(within(dialog).getByRole("button", { name: "Commit open files" }));
    await act(() => flush());
    expect(store.getState().notice).toBe(LOCAL_COMMIT_CREATED);
    expect(preparedTools()).toEqual([
      { tool: "git_branch", args: { name: "quorvane/docs" }, agentId: "user" },
      { tool: "git_checkout", args: { name: "quorvane/docs" }, agentId: "user" },
      { tool: "git_commit", args: { message: "Explain the site", paths: ["README.md"] }, agentId: "user" },
    ]);
    // Each change read the repository again.
    expect(fakeShell.calls("git_repository_state")).toHaveLength(4);
  });

  test("a refused change is reported and the panel stays as it was", async () => {
    disk.git!.failures.set("git_commit", "AI commits require a quorvane/ feature branch.");
    const user = await renderPage();
    await user.click(screen.getByRole("button", { name: "README.md" }));
    await screen.findByRole("textbox", { name: "Code editor" });
    const dialog = await openPanel(user);
    await user.type(within(dialog).getByRole("textbox", { name: "Commit message" }), "x");
    await user.click(within(dialog).getByRole("button", { name: "Commit open files" }));
    await act(() => flush());
    expect(store.getState().error).toBe("AI commits require a quorvane/ feature branch.");
    expect(within(dialog).getByRole("textbox", { name: "Commit message" })).toHaveValue("x");
  });

  test("pushing sends git_push with no arguments and names the pushed branch", async () => {
    const user = await renderPage();
    const dialog = await openPanel(user);
    await user.click(within(dialog).getByRole("button", { name: "Push to GitHub" }));
    await act(() => flush());
    expect(preparedTools()).toEqual([{ tool: "git_push", args: {}, agentId: "user" }]);
    expect(disk.git!.pushes).toEqual(["quorvane/task"]);
    expect(store.getState().notice).toBe(BRANCH_PUSHED);
    expect(within(dialog).getByRole("button", { name: "Push to GitHub" })).toBeEnabled();
  });

  test("commit and push commits the files the state lists, not the open ones, as the bot, then pushes", async () => {
    const user = await renderPage();
    await user.click(screen.getByRole("button", { name: "README.md" }));
    await screen.findByRole("textbox", { name: "Code editor" });
    const dialog = await openPanel(user);
    await user.type(within(dialog).getByRole("textbox", { name: "Commit message" }), "Tidy the notes");
    await user.click(within(dialog).getByRole("button", { name: "Review changes & commit and push" }));
    const review = screen.getByRole("dialog", { name: "Commit and push these changes?" });
    expect(within(review).getByText(`${REMOTE} · quorvane/task`)).toBeInTheDocument();
    expect(within(review).getByLabelText("Files to commit").textContent).toBe("notes.txt\nsrc/app.ts");
    expect(within(review).getByText("Commit: Tidy the notes")).toBeInTheDocument();
    const reads = fakeShell.calls("git_repository_state").length;
    await user.click(within(review).getByRole("button", { name: "Commit & push" }));
    await act(() => flush());
    expect(preparedTools()).toEqual([
      { tool: "git_commit", args: { message: "Tidy the notes", paths: ["notes.txt", "src/app.ts"], asBot: true }, agentId: "user" },
      { tool: "git_push", args: {}, agentId: "user" },
    ]);
    expect(disk.git!.commits).toEqual([
      { message: "Tidy the notes", paths: ["notes.txt", "src/app.ts"], asBot: true, branch: "quorvane/task" },
    ]);
    expect(store.getState().notice).toBe(COMMITTED_AND_PUSHED);
    expect(within(dialog).getByRole("textbox", { name: "Commit message" })).toHaveValue("");
    expect(screen.queryByRole("dialog", { name: "Commit and push these changes?" })).not.toBeInTheDocument();
    expect(fakeShell.calls("git_repository_state").length).toBe(reads + 1);
  });

  test("a failed commit sends no push and keeps the message; the state is read again", async () => {
    disk.git!.failures.set("git_commit", "Nothing to commit.");
    const user = await renderPage();
    const dialog = await openPanel(user);
    await user.type(within(dialog).getByRole("textbox", { name: "Commit message" }), "Tidy");
    await user.click(within(dialog).getByRole("button", { name: "Review changes & commit and push" }));
    const reads = fakeShell.calls("git_repository_state").length;
    await user.click(screen.getByRole("button", { name: "Commit & push" }));
    await act(() => flush());
    expect(preparedTools().map(({ tool }) => tool)).toEqual(["git_commit"]);
    expect(disk.git!.pushes).toEqual([]);
    expect(store.getState().error).toBe("Nothing to commit.");
    expect(store.getState().sourceControl.working).toBe(false);
    expect(within(dialog).getByRole("textbox", { name: "Commit message" })).toHaveValue("Tidy");
    expect(fakeShell.calls("git_repository_state").length).toBe(reads + 1);
  });

  test("an unsaved editor text holds back both commits", async () => {
    const user = await renderPage();
    await user.click(screen.getByRole("button", { name: "README.md" }));
    fireEvent.change(await screen.findByRole("textbox", { name: "Code editor" }), { target: { value: "# Site!\n" } });
    const dialog = await openPanel(user);
    await user.type(within(dialog).getByRole("textbox", { name: "Commit message" }), "x");
    expect(within(dialog).getByRole("button", { name: "Commit open files" })).toBeDisabled();
    expect(within(dialog).getByRole("button", { name: "Review changes & commit and push" })).toBeDisabled();
  });

  test("without a GitHub credential the panel offers the way to connect", async () => {
    store.getState().set({ credentials: { github: false } });
    const user = await renderPage();
    const dialog = await openPanel(user);
    await user.click(within(dialog).getByRole("button", { name: "Connect your GitHub App to enable pushing" }));
    expect(store.getState().page).toBe("repositories");
    expect(store.getState().sourceControl.open).toBe(false);
  });
});

describe("the agent's push grant", () => {
  test("granting sends the remote shown; a revoked grant asks again", async () => {
    const user = await renderPage();
    const dialog = await openPanel(user);
    expect(within(dialog).getByText(/The agent asks before every push/)).toBeInTheDocument();
    await user.click(within(dialog).getByRole("button", { name: "Allow automatic pushes…" }));
    const grant = screen.getByRole("dialog", { name: "Allow agent pushes to this repository?" });
    expect(within(grant).getByText(REMOTE)).toBeInTheDocument();
    await user.click(within(grant).getByRole("button", { name: "Allow for this repository" }));
    await act(() => flush());
    expect(screen.queryByRole("dialog", { name: "Allow agent pushes to this repository?" })).not.toBeInTheDocument();
    expect(disk.git!.grant).toBe(REMOTE);
    expect(within(dialog).getByText(/The agent may push committed work/)).toBeInTheDocument();

    await user.click(within(dialog).getByRole("button", { name: "Revoke automatic pushes" }));
    await act(() => flush());
    expect(fakeShell.calls("git_push_permission")).toEqual([
      { enabled: true, expectedRemote: REMOTE },
      { enabled: false, expectedRemote: REMOTE },
    ]);
    expect(disk.git!.grant).toBeUndefined();
    // Automatic pushes again need the grant dialog's question.
    await user.click(within(dialog).getByRole("button", { name: "Allow automatic pushes…" }));
    expect(screen.getByRole("dialog", { name: "Allow agent pushes to this repository?" })).toBeInTheDocument();
  });

  test("a destination changed since the panel read it is refused and the dialog stays", async () => {
    const user = await renderPage();
    const dialog = await openPanel(user);
    disk.git!.remote = "https://github.com/mallory/site.git";
    await user.click(within(dialog).getByRole("button", { name: "Allow automatic pushes…" }));
    await user.click(screen.getByRole("button", { name: "Allow for this repository" }));
    await act(() => flush());
    expect(store.getState().error).toBe(DESTINATION_CHANGED);
    expect(disk.git!.grant).toBeUndefined();
    expect(screen.getByRole("dialog", { name: "Allow agent pushes to this repository?" })).toBeInTheDocument();
    expect(store.getState().sourceControl.working).toBe(false);
  });

  test("revoking needs neither a credential nor a remote", async () => {
    store.getState().set({ credentials: {} });
    fakeShell.answer("git_repository_state", { repository: true, autoPush: true, canPush: false, files: [], status: "## x" });
    fakeShell.answer("git_push_permission", null);
    const user = await renderPage();
    const dialog = await openPanel(user);
    await user.click(within(dialog).getByRole("button", { name: "Revoke automatic pushes" }));
    await act(() => flush());
    expect(fakeShell.calls("git_push_permission")).toEqual([{ enabled: false, expectedRemote: null }]);
    expect(store.getState().error).toBeUndefined();
  });
});
