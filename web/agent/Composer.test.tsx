import { deferred, fakeShell } from "../core/native-fake";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ApprovalDialog, ARM_DELAY_MS } from "./ApprovalDialog";
import { Composer } from "./Composer";
import { defaultSettings } from "../core/settings";
import type { ModelRecord } from "../core/types";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

const model = { id: "deepseek/deepseek-chat", name: "DeepSeek Chat", provider: "openrouter" } as ModelRecord;

beforeEach(() => {
  fakeShell.reset();
  store = testStore({ workspace: "/home/ada/site", settings: { ...defaultSettings, shareWorkspace: true } });
});

describe("composer", () => {
  test("Enter sends, Shift+Enter and Enter during an input-method composition do not", async () => {
    // The catalogue refresh never answers: the message stays in preparation.
    const held = deferred();
    fakeShell.on("credential_status", () => held.promise).answer("credential_storage", {});
    renderWithStore(<Composer />, store);
    const box = screen.getByRole("textbox", { name: "Describe your task" });
    fireEvent.change(box, { target: { value: "Fix the footer" } });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    fireEvent.keyDown(box, { key: "Enter", isComposing: true });
    // WebKit can deliver the Enter that commits a composition after its
    // end, no longer marked as composing but with the composition key code.
    fireEvent.compositionStart(box);
    fireEvent.compositionEnd(box, { data: "Fix the footer" });
    fireEvent.keyDown(box, { key: "Enter", keyCode: 229, isComposing: false });
    expect(fakeShell.commands()).toEqual([]);
    expect(box).toHaveValue("Fix the footer");
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(fakeShell.commands()).toEqual(["credential_status", "credential_storage"]));
    expect(box).toHaveValue("");
  });

  test("a failed send puts the text back, unless something new was typed meanwhile", async () => {
    const user = userEvent.setup();
    fakeShell.answer("credential_status", { openrouter: false, nvidia: false, github: false }).answer("credential_storage", {});
    renderWithStore(<Composer kind="chat" />, store);
    const box = screen.getByRole("textbox", { name: "Message Quorvane" });
    await user.type(box, "Hello{Enter}");
    await waitFor(() => expect(box).toHaveValue("Hello"));
    expect(store.getState().error).toMatch(/No models are loaded/);

    const held = deferred();
    fakeShell.on("credential_status", () => held.promise);
    await user.clear(box);
    await user.type(box, "First{Enter}");
    await user.type(box, "Second");
    await act(async () => held.resolve({ openrouter: false, nvidia: false, github: false }));
    await waitFor(() => expect(store.getState().sending).toBe(false));
    expect(box).toHaveValue("Second");
  });

  test("typed-ahead text fills the next composer once; blank text cannot be sent", () => {
    store.setState({ typedAhead: "carried over" });
    const { unmount } = renderWithStore(<Composer initial="ignored" />, store);
    expect(screen.getByRole("textbox")).toHaveValue("carried over");
    expect(store.getState().typedAhead).toBe("");
    unmount();
    renderWithStore(<Composer initial="   " />, store);
    expect(screen.getByRole("button", { name: "Send task" })).toBeDisabled();
  });

  test.each<[string, Partial<typeof defaultSettings>, ModelRecord[], string]>([
    ["free auto", { routing: "free-auto" }, [], "Free Auto"],
    ["nvidia auto", { routing: "nvidia-auto" }, [], "NVIDIA Auto"],
    ["manual with a loaded model", { routing: "manual", model: "openrouter:deepseek/deepseek-chat" }, [model], "DeepSeek Chat"],
    ["manual with a model that is not loaded", { routing: "manual", model: "openrouter:gone/model" }, [model], "Choose model"],
  ])("the model button reads the routing: %s", (_name, settings, models, label) => {
    store = testStore({ settings: { ...defaultSettings, ...settings }, models });
    renderWithStore(<Composer />, store);
    expect(screen.getByRole("button", { name: label })).toBeInTheDocument();
  });

  test("the project button names the cloud repository or the folder; while a task runs it is Stop", () => {
    store.setState({ workspace: "cloud://ada/site" });
    const { unmount } = renderWithStore(<Composer />, store);
    const project = screen.getByRole("button", { name: "ada/site" });
    expect(project).toHaveAttribute("title", "ada/site");
    expect(project.querySelector(".lucide-cloud")).not.toBeNull();
    unmount();
    store.setState({ workspace: "/home/ada/site", busy: true });
    renderWithStore(<Composer />, store);
    expect(screen.getByRole("button", { name: "site" })).toHaveAttribute("title", "/home/ada/site");
    expect(screen.getByRole("button", { name: "site" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Stop generation" })).toHaveAttribute("title", "Stop (Shift + Esc)");
    expect(screen.queryByRole("button", { name: "Send task" })).toBeNull();
  });

  test("the team dialog saves the number of subagents and shows the agents page", async () => {
    const user = userEvent.setup();
    fakeShell.answer("settings_save", null);
    renderWithStore(<Composer />, store);
    await user.click(screen.getByRole("button", { name: "Agent team settings" }));
    expect(screen.getByRole("dialog", { name: "Your agent team" })).toBeInTheDocument();
    await user.selectOptions(screen.getByRole("combobox", { name: "Maximum concurrent subagents" }), "5");
    await waitFor(() => expect(store.getState().settings.maxAgents).toBe(5));
    expect(fakeShell.calls("settings_save")[0]).toMatchObject({ settings: { maxAgents: 5 } });
    await user.click(screen.getByRole("button", { name: "View agent team" }));
    expect(store.getState().page).toBe("agents");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("approval dialog", () => {
  const operation = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    tool: "write_file",
    args: { path: `src/${id}.ts` },
    agentId: "main",
    ...extra,
  });

  test("queued approvals are shown in order and Escape denies the head", async () => {
    vi.useFakeTimers();
    const first = store.getState().ask(operation("a"));
    const second = store.getState().ask(operation("b", { agentId: "user" }));
    renderWithStore(<ApprovalDialog />, store);
    expect(screen.getByText(/src\/a\.ts/)).toBeInTheDocument();
    expect(screen.getByText("Agent request")).toBeInTheDocument();
    expect(screen.getByText("1 more requests waiting")).toBeInTheDocument();
    fireEvent.keyDown(document.body, { key: "Escape" });
    await expect(first).resolves.toBe(false);
    expect(screen.getByText(/src\/b\.ts/)).toBeInTheDocument();
    expect(screen.getByText("Your action")).toBeInTheDocument();
    expect(screen.queryByText(/more requests waiting/)).toBeNull();
    act(() => vi.advanceTimersByTime(ARM_DELAY_MS));
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    vi.useRealTimers();
    await expect(second).resolves.toBe(true);
  });

  test("a cloud commit shows its review and is published with Commit to GitHub", () => {
    vi.useFakeTimers();
    const review = {
      repo: "ada/site",
      branch: "quorvane/footer",
      message: "Fix the footer",
      files: [
        { path: "a.ts", status: "A" },
        { path: "b.ts", status: "M" },
        { path: "c.ts", status: "D" },
        { path: "d.ts", status: "R" },
      ],
      diff: "--- a/b.ts\n+++ b/b.ts",
    };
    const answer = store.getState().ask(operation("c", { tool: "git_commit", review }));
    renderWithStore(<ApprovalDialog />, store);
    for (const label of ["Repository", "Branch", "Files in this commit", "Show the changes", "ada/site", "quorvane/footer", "Fix the footer"]) {
      expect(screen.getByText(label)).toBeInTheDocument();
    }
    expect([...document.querySelectorAll(".commit-files .badge")].map((badge) => badge.textContent)).toEqual(["Added", "Modified", "Deleted", "R"]);
    expect(screen.getByText("This publishes a commit to GitHub. Nothing was run or tested.")).toBeInTheDocument();
    const commit = screen.getByRole("button", { name: "Commit to GitHub" });
    expect(commit).toBeDisabled();
    act(() => vi.advanceTimersByTime(ARM_DELAY_MS));
    fireEvent.click(commit);
    vi.useRealTimers();
    return expect(answer).resolves.toBe(true);
  });
});
