import { averageLatency, barHeight, rangeStart, summarizeUsage } from "./usage";
import type { UsageRecord } from "../core/types";

const record = (time: Date, patch: Partial<UsageRecord> = {}): UsageRecord => ({
  cost: 0,
  failed: false,
  input: 10,
  latency: 100,
  model: "openai/gpt-oss-20b",
  output: 5,
  provider: "openrouter",
  time: time.getTime(),
  ...patch,
});

const originalTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = originalTz;
});

test("a request at 23:59 yesterday counts for this week, not for today", () => {
  const now = new Date(2025, 4, 10, 9, 30);
  const records = [record(new Date(2025, 4, 9, 23, 59))];
  expect(summarizeUsage(records, 1, now).rows).toHaveLength(0);
  expect(summarizeUsage(records, 7, now).rows).toHaveLength(1);
});

test("the range steps back calendar days, also across a daylight-saving change", () => {
  process.env.TZ = "Europe/Berlin";
  // Summer time began on 30 March 2025, so that day had 23 hours.
  const now = new Date(2025, 2, 31, 12, 0);
  expect(now.getTimezoneOffset()).toBe(-120);
  expect(rangeStart(now, 7)).toEqual(new Date(2025, 2, 25, 0, 0));
  const early = record(new Date(2025, 2, 25, 0, 30));
  const summary = summarizeUsage([early], 7, now);
  expect(summary.rows).toHaveLength(1);
  expect(summary.days.map((day) => day.date.getDate())).toEqual([25, 26, 27, 28, 29, 30, 31]);
  expect(summary.days[0]!.count).toBe(1);
});

test("totals, failures, the average latency and the peak", () => {
  const now = new Date(2025, 4, 10, 12, 0);
  const summary = summarizeUsage(
    [
      record(new Date(2025, 4, 10, 8), { latency: 100 }),
      record(new Date(2025, 4, 10, 9), { latency: 101, failed: true }),
      record(new Date(2025, 4, 8, 9), { latency: 101, input: 1000 }),
    ],
    7,
    now,
  );
  expect(summary).toMatchObject({ input: 1020, output: 15, failed: 1, peak: 2 });
  expect(averageLatency(summary)).toBe(101);
  expect(summary.days.map((day) => day.count)).toEqual([0, 0, 0, 0, 1, 0, 2]);
});

test.each([
  [0, 1, 2],
  [1, 100, 2],
  [5, 10, 75],
  [10, 10, 150],
])("a day of %i requests with a peak of %i is %i px high", (count, peak, height) => {
  expect(barHeight(count, peak)).toBe(height);
});
