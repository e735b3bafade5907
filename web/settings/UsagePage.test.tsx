import { fakeShell } from "../core/native-fake";
import { screen, within, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import UsagePage from "./UsagePage";
import { renderWithStore, testStore } from "../kit/testing";
import type { UsageRecord } from "../core/types";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

const NOW = new Date(2025, 4, 10, 12, 0);

function record(time: Date, patch: Partial<UsageRecord> = {}): UsageRecord {
  return { cost: 0, failed: false, input: 1200, latency: 100, model: "m", output: 30, provider: "openrouter", time: time.getTime(), ...patch };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  fakeShell.reset();
  store = testStore();
});

afterEach(() => vi.useRealTimers());

test("with an empty log the metrics read zero and the empty state invites a provider", async () => {
  fakeShell.answer("usage_list", []);
  renderWithStore(<UsagePage />, store);
  expect(await screen.findByText("The first request starts the story.")).toBeInTheDocument();
  expect(screen.getByText("$0.0000")).toBeInTheDocument();
  await waitFor(() => expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled());
});

test("today and this week split at local midnight, and a range change does not fetch again", async () => {
  const user = userEvent.setup();
  fakeShell.answer("usage_list", [record(new Date(2025, 4, 9, 23, 59))]);
  renderWithStore(<UsagePage />, store);
  expect(await screen.findByRole("img", { name: /^Requests per day over the last 7 days: / })).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "Today" }));
  expect(screen.getByText("The first request starts the story.")).toBeInTheDocument();
  await user.click(screen.getByRole("button", { name: "This month" }));
  const chart = screen.getByRole("img");
  expect(chart.children).toHaveLength(30);
  expect(chart).toHaveAccessibleName(expect.stringContaining(`${new Date(2025, 4, 9).toLocaleDateString()}: 1`));
  expect(fakeShell.calls("usage_list")).toHaveLength(1);
});

test("150 requests fill a table of 100 while every figure counts all 150", async () => {
  const rows = Array.from({ length: 150 }, (_, index) =>
    record(new Date(2025, 4, 10 - (index % 3), 8), { latency: [100, 101, 101][index % 3]!, failed: index < 2 }),
  );
  fakeShell.answer("usage_list", rows);
  renderWithStore(<UsagePage />, store);
  const table = await screen.findByText("Tokens in / out");
  expect(table.parentElement!.parentElement!.children).toHaveLength(101);
  const metrics = screen.getByText("Requests").parentElement!;
  expect(within(metrics).getByText("150")).toBeInTheDocument();
  expect(screen.getByText("2 failed · 101 ms average")).toBeInTheDocument();
  expect(screen.getByText((180_000).toLocaleString())).toBeInTheDocument();
  const bars = [...document.querySelectorAll<HTMLElement>(".usage-bar")].map((bar) => bar.style.height);
  expect(bars).toEqual(["2px", "2px", "2px", "2px", "150px", "150px", "150px"]);
});
