import { fakeShell } from "../core/native-fake";
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import AgentsPage from "./AgentsPage";
import type { AppData } from "../core/state";
import { renderWithStore, testStore } from "../kit/testing";
import type { AgentEvent, AgentRecord, SessionRecord } from "../core/types";
import { flow } from "../agent/recorded-flow";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

// The task flow the store's actions reach: sending is only recorded.
vi.mock("../agent/send", async (original) => (await import("../agent/recorded-flow")).recordedFlow(await original()));

const main: AgentRecord = { id: "m", name: "Main agent", task: "Fix the build", status: "running", started: 1, paths: ["."], model: "qwen-coder" };
const reader: AgentRecord = { id: "r", parent: "m", name: "Scout", task: "Read the tests", paths: [], status: "completed", started: 2 };
const writer: AgentRecord = { id: "w", parent: "m", name: "Fixer", task: "Fix src", paths: ["src", "docs/a.md"], status: "failed", started: 3 };

function event(id: string, agentId: string, text: string, time: number, type: AgentEvent["type"] = "tool"): AgentEvent {
  return { id, agentId, type, text, time };
}

function task(patch: Partial<SessionRecord> = {}): SessionRecord {
  return {
    id: "s1",
    title: "Fix the build",
    kind: "code",
    updated: 1,
    messages: [],
    agents: [main, reader, writer],
    events: [event("e1", "m", "route one", 10, "route"), event("e2", "r", "read_file {}", 11), event("e3", "m", "x".repeat(300), 12, "result")],
    status: "running",
    ...patch,
  };
}

beforeEach(() => {
  fakeShell.reset();
  fakeShell.answer("cancel_all", null);
  store = testStore();
});

test("the team lists each agent with its role, scope line and status; choosing one filters the log to it", async () => {
  const user = userEvent.setup();
  store = testStore({ sessions: [task()], sessionId: "s1" });
  renderWithStore(<AgentsPage />, store);
  expect(screen.getByRole("tab", { name: "Team 3" })).toBeInTheDocument();
  const rows = screen.getAllByRole("button", { name: /agent|Scout|Fixer/ }).filter((row) => row.classList.contains("agent-record"));
  expect(rows).toHaveLength(3);
  expect(within(rows[0]!).getByText("Coordinator")).toBeInTheDocument();
  expect(within(rows[0]!).getByText("Writes: . / qwen-coder")).toBeInTheDocument();
  expect(within(rows[1]!).getByText("Subagent")).toBeInTheDocument();
  expect(within(rows[1]!).getByText("Read-only")).toBeInTheDocument();
  expect(within(rows[2]!).getByText("Writes: src, docs/a.md")).toBeInTheDocument();
  expect(within(rows[2]!).getByText("failed")).toHaveClass("agent-status", "failed");

  await user.click(rows[1]!);
  expect(screen.getByRole("tab", { name: "Activity log 1" })).toHaveAttribute("aria-selected", "true");
  expect(screen.getByRole("combobox", { name: "Filter agent activity" })).toHaveValue("r");
  expect(screen.getAllByRole("group")).toHaveLength(1);

  await user.selectOptions(screen.getByRole("combobox", { name: "Filter agent activity" }), "All agents");
  expect(screen.getByRole("tab", { name: "Activity log 3" })).toBeInTheDocument();
  await user.selectOptions(screen.getByRole("combobox", { name: "Filter agent activity" }), "Main agent");
  expect(screen.getByRole("tab", { name: "Activity log 2" })).toBeInTheDocument();
  const long = screen.getAllByRole("group")[1]!;
  // The summary holds the first 120 characters; the body the whole text.
  expect(within(long).getByText("x".repeat(120))).toBeInTheDocument();
  expect(within(long).getByText("x".repeat(300))).toBeInTheDocument();
});

test("pause, resume and stop show only while a task runs and reach the task flow", async () => {
  const user = userEvent.setup();
  flow.pauseAgent.mockClear();
  flow.resumeAgent.mockClear();
  const approval = vi.fn();
  store = testStore({
    sessions: [task()],
    sessionId: "s1",
    busy: true,
    agentRun: "running",
    approvals: [{ id: "op", tool: "write_file", args: {}, agentId: "m", resolve: approval }],
  });
  const { unmount } = renderWithStore(<AgentsPage />, store);
  await user.click(screen.getByRole("button", { name: "Pause agent" }));
  expect(flow.pauseAgent).toHaveBeenCalledTimes(1);
  expect(store.getState().notice).toBe("Agent paused. The current operation will finish; the next tool waits for Resume.");
  await user.click(screen.getByRole("button", { name: "Resume agent" }));
  expect(flow.resumeAgent).toHaveBeenCalledTimes(1);
  expect(store.getState().notice).toBe("Agent resumed.");
  await user.click(screen.getByRole("button", { name: "Stop task" }));
  expect(approval).toHaveBeenCalledWith(false);
  unmount();

});

// The page reads the run from the store: a task's run, not a chat, shows them.
test.each<[string, Partial<AppData>, boolean]>([
  ["a task runs", { busy: true, agentRun: "running" }, true],
  ["a task is paused", { busy: true, agentRun: "paused" }, true],
  ["a stopped task is ending", { busy: true, agentRun: "stopped" }, true],
  ["a plain chat runs", { busy: true, agentRun: undefined }, false],
  ["nothing runs", { busy: false, agentRun: undefined }, false],
])("the pause, resume and stop controls show only while a task runs: %s", (_name, state, shown) => {
  store = testStore({ sessions: [task()], sessionId: "s1", ...state });
  renderWithStore(<AgentsPage />, store);
  for (const name of ["Pause agent", "Resume agent", "Stop task"]) {
    expect(screen.queryByRole("button", { name }) !== null).toBe(shown);
  }
});

test("without a session the team and the log say what will appear; the buttons lead back to work", async () => {
  const user = userEvent.setup();
  store = testStore({ page: "agents", settings: { ...store.getState().settings, maxAgents: 5 } });
  renderWithStore(<AgentsPage />, store);
  expect(screen.getByText("Up to 5 concurrent subagents")).toBeInTheDocument();
  expect(screen.getByText("Your team starts with a task.")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Start a task" }));
  expect(store.getState().page).toBe("workspace");
  store.setState({ page: "agents" });
  await user.click(screen.getByRole("tab", { name: "Activity log 0" }));
  expect(screen.getByText("Nothing to report yet.")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Back to work" }));
  expect(store.getState().page).toBe("workspace");
});
