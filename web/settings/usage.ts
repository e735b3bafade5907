// What the usage page derives from the usage log on every render.

import type { UsageRecord } from "../core/types";

export type UsageRange = 1 | 7 | 30;

export interface UsageDay {
  date: Date;
  count: number;
}

export interface UsageSummary {
  rows: UsageRecord[];
  input: number;
  output: number;
  cost: number;
  latency: number;
  failed: number;
  days: UsageDay[];
  peak: number;
}

/** Local midnight `range - 1` calendar days before today (calendar days, not 24-hour steps). */
export function rangeStart(now: Date, range: number): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - (range - 1));
}

function dayKey(date: Date): string {
  return `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;
}

export function summarizeUsage(records: readonly UsageRecord[], range: number, now: Date): UsageSummary {
  const start = rangeStart(now, range);
  const rows = records.filter((record) => record.time >= start.getTime());
  const perDay = new Map<string, number>();
  let input = 0;
  let output = 0;
  let cost = 0;
  let latency = 0;
  let failed = 0;
  for (const row of rows) {
    input += row.input;
    output += row.output;
    cost += row.cost;
    latency += row.latency;
    if (row.failed) failed += 1;
    const key = dayKey(new Date(row.time));
    perDay.set(key, (perDay.get(key) ?? 0) + 1);
  }
  const days: UsageDay[] = [];
  for (let offset = 0; offset < range; offset++) {
    const date = new Date(start.getFullYear(), start.getMonth(), start.getDate() + offset);
    days.push({ date, count: perDay.get(dayKey(date)) ?? 0 });
  }
  const peak = Math.max(1, ...days.map((day) => day.count));
  return { rows, input, output, cost, latency, failed, days, peak };
}

/** Bar height in pixels: the busiest day is 150, an empty day still 2. */
export function barHeight(count: number, peak: number): number {
  return Math.max(2, (count / peak) * 150);
}

/** Average latency over the rows, rounded to whole milliseconds. */
export function averageLatency(summary: Pick<UsageSummary, "latency" | "rows">): number {
  return summary.rows.length === 0 ? 0 : Math.round(summary.latency / summary.rows.length);
}
