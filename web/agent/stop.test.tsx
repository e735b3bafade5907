import { fakeShell, flush } from "../core/native-fake";
import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ApprovalDialog, ARM_DELAY_MS } from "./ApprovalDialog";
import { stopAll, watchStopRequests } from "./stop";
import { createAppStore } from "../app/store";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

const operation = (id: string, tool = "write_file") => ({ id, tool, args: { path: "src/a.ts" }, agentId: "main" });

beforeEach(() => {
  fakeShell.reset();
  store = testStore();
});

test("stopping denies every queued approval and cancels the native side's work", async () => {
  const store = createAppStore();
  fakeShell.answer("cancel_all", null);
  const answers = [store.getState().ask(operation("a")), store.getState().ask(operation("b"))];
  stopAll(store);
  await expect(Promise.all(answers)).resolves.toEqual([false, false]);
  expect(store.getState().approvals).toEqual([]);
  await flush();
  expect(fakeShell.commands()).toEqual(["cancel_all"]);
});

test("a failed cancel_all is reported, and a raised stop counter stops once", async () => {
  const store = createAppStore();
  fakeShell.fail("cancel_all", "poisoned lock: another task failed inside");
  const unwatch = watchStopRequests(store);
  store.setState({ stopRequested: 1 });
  store.setState({ busy: true });
  await flush();
  unwatch();
  expect(fakeShell.calls("cancel_all")).toHaveLength(1);
  expect(store.getState().error).toBe("poisoned lock: another task failed inside");
});

test("the approval dialog shows the head, arms after a delay and denies when closed", async () => {
  vi.useFakeTimers();
  const first = store.getState().ask(operation("a", "execute_command"));
  void store.getState().ask(operation("b"));
  void store.getState().ask(operation("c"));
  renderWithStore(<ApprovalDialog />, store);
  expect(screen.getByRole("dialog", { name: "A decision for you" })).toBeInTheDocument();
  expect(screen.getByText("2 more requests waiting")).toBeInTheDocument();
  expect(
    screen.getByText("This runs project code with your user permissions. The workspace boundary does not sandbox commands."),
  ).toBeInTheDocument();
  const allow = screen.getByRole("button", { name: "Allow once" });
  expect(allow).toBeDisabled();
  act(() => vi.advanceTimersByTime(ARM_DELAY_MS));
  expect(allow).toBeEnabled();
  vi.useRealTimers();
  const user = userEvent.setup();
  await user.click(screen.getByRole("button", { name: "Close dialog" }));
  await expect(first).resolves.toBe(false);
  expect(store.getState().approvals.map((entry) => entry.id)).toEqual(["b", "c"]);
  expect(screen.getByRole("button", { name: "Allow once" })).toBeDisabled();
});

test("a stop in a cloud workspace cancels its operations; in a folder it leaves the registry alone", () => {
  const store = createAppStore();
  fakeShell.answer("cancel_all", null);
  const registry = { cancel: vi.fn() };
  store.setState({ workspace: "/home/ada/site" });
  stopAll(store, registry);
  expect(registry.cancel).not.toHaveBeenCalled();
  store.setState({ workspace: "cloud://ada/site" });
  stopAll(store, registry);
  expect(registry.cancel).toHaveBeenCalledTimes(1);
});
