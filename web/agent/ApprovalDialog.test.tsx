import { fakeShell } from "../core/native-fake";
import { act, screen } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { ApprovalDialog, ARM_DELAY_MS } from "./ApprovalDialog";
import { useApp } from "../kit/useApp";
import { renderWithStore, testStore } from "../kit/testing";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

const operation = (id: string) => ({ id, tool: "write_file", args: { path: `src/${id}.ts` }, agentId: "main" });

beforeEach(() => {
  fakeShell.reset();
  store = testStore();
  vi.useFakeTimers();
});

afterEach(() => vi.useRealTimers());

// Records the Allow button's state at every commit, before any effect of
// that commit has run: what a click landing right after the paint would hit.
function CommitProbe({ seen }: { seen: (boolean | undefined)[] }) {
  useApp((state) => state.approvals);
  useLayoutEffect(() => {
    const allow = [...document.querySelectorAll("button")].find((button) => button.textContent === "Allow once");
    seen.push(allow?.disabled);
  });
  return null;
}

test("a new head of the queue is never approvable before its own delay, not even for one commit", () => {
  void store.getState().ask(operation("a"));
  void store.getState().ask(operation("b"));
  const seen: (boolean | undefined)[] = [];
  renderWithStore(
    <>
      <ApprovalDialog />
      <CommitProbe seen={seen} />
    </>,
    store,
  );
  act(() => vi.advanceTimersByTime(ARM_DELAY_MS));
  seen.length = 0;
  act(() => store.getState().decide("a", true));
  expect(store.getState().approvals.map((entry) => entry.id)).toEqual(["b"]);
  expect(seen.length).toBeGreaterThan(0);
  expect(seen.every((disabled) => disabled === true)).toBe(true);
  act(() => vi.advanceTimersByTime(ARM_DELAY_MS));
  expect(screen.getByRole("button", { name: "Allow once" })).toBeEnabled();
});
