import { fakeShell, flush } from "../core/native-fake";
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { installOverrides } from "../core/bridge";
import type { AppStoreApi } from "../core/store";
import { renderWithStore, testStore } from "../kit/testing";
import type { CodeEditorProps } from "../workspace/CodeEditor";
import WorkspacePage from "../workspace/WorkspacePage";
import { CloudError } from "../core/errors";
import { FakeGitHub } from "./fake-github";
import { textBlobId } from "./hashes";
import { memoryKvStore } from "./kv";
import type { CloudState } from "./model";
import { createCloudRegistry } from "./registry";
import { cloudPanelOf } from "./ReviewPanel";

vi.mock("../workspace/CodeEditor", () => ({
  default: ({ path, value }: CodeEditorProps) => (path === undefined ? null : <textarea aria-label="Code editor" value={value} readOnly />),
}));

const TASK = "quorvane/task-aaaaaaaaaaaa";
let store: AppStoreApi;
let github: FakeGitHub;

/** A cloud workspace opened through the store, on a branch someone moved so that b.txt is in conflict. */
async function openWorkspace(mainReadme = "# Hi\n", more: Record<string, string> = {}) {
  github = new FakeGitHub();
  const base = await github.commitFiles(TASK, { "README.md": "# Hi\n", "b.txt": "b", ...more });
  await github.commitFiles("main", { "README.md": mainReadme });
  const kv = memoryKvStore();
  const saved: CloudState = {
    v: 1,
    repo: "owner/name",
    repoId: 1,
    defaultBranch: "main",
    base,
    branch: TASK,
    published: true,
    overlay: [
      ["a.txt", { content: "new a\n", mode: "100644" }],
      ["b.txt", { content: "mine", mode: "100644", baseBlob: await textBlobId("b") }],
    ],
  };
  await kv.set("u123:cloud:owner/name", saved);
  await github.commitFiles(TASK, { "README.md": "# Hi\n", "b.txt": "theirs", ...more });
  github.acceptCommits();
  const registry = createCloudRegistry({ kv: () => kv, locks: () => undefined, transport: () => github });
  store = testStore({ ready: true }, { registry });
  await store.getState().openCloud("owner/name");
  const user = userEvent.setup();
  renderWithStore(<WorkspacePage cloudPanel={cloudPanelOf(registry)} />, store);
  await screen.findByRole("button", { name: "README.md" });
  return user;
}

beforeEach(() => {
  fakeShell.reset();
  installOverrides(undefined);
});

test("the notice leads to the conflict, which the user settles, then commits under one approval and opens the pull request", async () => {
  const user = await openWorkspace();
  expect(screen.getByRole("note")).toHaveTextContent(/^Cloud workspace\. Nothing runs here/);
  await user.click(screen.getByRole("button", { name: "1 staged file needs a decision" }));
  const dialog = await screen.findByRole("dialog", { name: "Review and commit" });
  expect(within(dialog).getByRole("alert")).toHaveTextContent("The branch changed on GitHub. 1 staged file needs a decision before you can commit.");
  expect(within(dialog).getByText("Staged changes (2)")).toBeInTheDocument();
  expect(within(dialog).getByText("On GitHub")).toBeInTheDocument();
  const commit = within(dialog).getByRole("button", { name: "Review & commit" });
  await user.type(within(dialog).getByRole("textbox", { name: "Commit message" }), "Add a");
  expect(commit).toBeDisabled();

  await user.click(within(dialog).getByRole("button", { name: "Keep mine" }));
  await waitFor(() => expect(within(dialog).queryByRole("alert")).not.toBeInTheDocument());
  expect(await within(dialog).findByText("+mine")).toBeInTheDocument();
  expect(commit).toBeEnabled();

  await user.click(commit);
  await waitFor(() => expect(store.getState().approvals).toHaveLength(1));
  const approval = store.getState().approvals[0]!;
  expect(approval.review).toMatchObject({ message: "Add a", files: [{ path: "a.txt", status: "A" }, { path: "b.txt", status: "M" }] });
  act(() => store.getState().decide(approval.id, true));
  await waitFor(() => expect(store.getState().notice).toBe(`Committed 2 file(s) to ${TASK} on GitHub.`));
  expect(within(dialog).getByRole("textbox", { name: "Commit message" })).toHaveValue("");
  expect(within(dialog).getByText(/Nothing is staged/)).toBeInTheDocument();

  github.onPullRequest = async () => ({ number: 3, url: "https://github.com/owner/name/pull/3" });
  fakeShell.answer("plugin:opener|open_url", null);
  await user.click(within(dialog).getByRole("button", { name: "Open pull request" }));
  const form = await screen.findByRole("dialog", { name: "Open a pull request" });
  expect(form).toHaveTextContent(`Creates a draft pull request from ${TASK} into main. Quorvane never merges pull requests.`);
  const create = within(form).getByRole("button", { name: "Create draft pull request" });
  expect(create).toBeDisabled();
  await user.type(within(form).getByRole("textbox", { name: "Title" }), "  Add a  ");
  await user.click(create);
  await waitFor(() => expect(store.getState().notice).toBe("Draft pull request #3 created."));
  expect(fakeShell.calls("plugin:opener|open_url")).toEqual([{ url: "https://github.com/owner/name/pull/3" }]);
  expect(github.calls).toContain("pullRequest");
  expect(await screen.findByRole("button", { name: "View pull request #3" })).toBeInTheDocument();
});

test("starting over refuses while a tab is unsaved, then discards the staged changes on a new task branch", async () => {
  const user = await openWorkspace();
  await user.click(screen.getByRole("button", { name: "Review changes (2)" }));
  const dialog = await screen.findByRole("dialog", { name: "Review and commit" });
  expect(within(dialog).getByRole("button", { name: "Open pull request" })).toBeEnabled();
  act(() => store.getState().set({ dirty: Object.assign(Object.create(null), { "a.txt": "typed" }) }));
  await user.click(within(dialog).getByRole("button", { name: "Discard staged changes and start a new task branch" }));
  const confirm = await screen.findByRole("dialog", { name: "Start a new task branch?" });
  expect(confirm).toHaveTextContent(`Your 2 staged changes will be discarded on this device. Commits that are already on GitHub stay on ${TASK}.`);
  await user.click(within(confirm).getByRole("button", { name: "Discard and start over" }));
  await act(() => flush());
  expect(store.getState().error).toBe("Save or close your open files first.");
  expect(store.getState().cloud?.staged).toHaveLength(2);

  act(() => store.getState().set({ dirty: Object.create(null) }));
  await user.click(within(dialog).getByRole("button", { name: "Discard staged changes and start a new task branch" }));
  await user.click(within(await screen.findByRole("dialog", { name: "Start a new task branch?" })).getByRole("button", { name: "Discard and start over" }));
  await waitFor(() => expect(store.getState().notice).toBe("Started a new task branch."));
  expect(store.getState().cloud).toMatchObject({ staged: [], published: false });
  expect(within(dialog).getByText("Not on GitHub yet")).toBeInTheDocument();
  expect(within(dialog).getByRole("button", { name: "Open pull request" })).toBeDisabled();
});

const NOT_ANSWERING = "GitHub is not answering right now. Try again in a moment.";

// Every file that must be fetched again fails for a moment: only the tabs of
// files that are gone close, the others stay as they were and the failure shows.
describe.each([
  {
    action: "Discard mine",
    act: async (user: ReturnType<typeof userEvent.setup>, dialog: HTMLElement) => {
      await user.click(within(dialog).getByRole("button", { name: "Discard mine" }));
    },
    tabs: { "README.md": "# Hi\n", "a.txt": "new a\n", "b.txt": "mine" },
    notice: undefined,
  },
  {
    action: "starting over",
    act: async (user: ReturnType<typeof userEvent.setup>, dialog: HTMLElement) => {
      await user.click(within(dialog).getByRole("button", { name: "Discard staged changes and start a new task branch" }));
      await user.click(within(await screen.findByRole("dialog", { name: "Start a new task branch?" })).getByRole("button", { name: "Discard and start over" }));
    },
    tabs: { "README.md": "# Hi\n" },
    notice: "Started a new task branch.",
  },
])("after $action with GitHub failing a read", ({ act: settle, tabs, notice }) => {
  test("a tab closes only when its file is gone", async () => {
    const user = await openWorkspace("# Hi from main\n");
    for (const path of ["README.md", "a.txt", "b.txt"]) await act(() => store.getState().openFile(path));
    github.blob = () => Promise.reject(new CloudError("upstream", NOT_ANSWERING, 502));
    await user.click(screen.getByRole("button", { name: "Review changes (2)" }));
    const dialog = await screen.findByRole("dialog", { name: "Review and commit" });
    await settle(user, dialog);
    await waitFor(() => expect(store.getState().error).toBe(NOT_ANSWERING));
    await act(() => flush());
    expect(Object.fromEntries(store.getState().files.map((file) => [file.path, file.content]))).toEqual(tabs);
    expect(store.getState().notice).toBe(notice);
  });
});

test("the explorer's search shows the cloud workspace's hits, and says when it stopped before reading every file", async () => {
  // 400 files that are not fetched yet: one search fetches 300 of them.
  const notes = Object.fromEntries(Array.from({ length: 400 }, (_, index) => [`notes/${String(index).padStart(3, "0")}.md`, `note ${index}\n`]));
  const user = await openWorkspace("# Hi\n", notes);
  const search = screen.getByRole("searchbox", { name: "Search workspace" });
  await user.type(search, "new a{Enter}");
  expect(await screen.findByRole("button", { name: /^a\.txt:1/ })).toHaveTextContent("new a");
  // 2 staged texts, README.md and 299 notes of the 401 unstaged files.
  expect(screen.getByRole("status")).toHaveTextContent("Searched 302 of 403 files: results can be incomplete. Open specific files to be sure.");

  await user.clear(search);
  await user.type(search, "mine{Enter}");
  expect(await screen.findByRole("button", { name: /^b\.txt:1/ })).toBeInTheDocument();
  await user.clear(search);
  await user.type(search, "nowhere{Enter}");
  expect(await screen.findByText("No matches for “nowhere”.")).toBeInTheDocument();
});
