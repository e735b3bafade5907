// What the model requests have used, over today, the last 7 or the last 30
// calendar days. Reads the usage log and writes nothing.

import "./settings.css";
import { useQuery } from "@tanstack/react-query";
import { ArrowRight, ChartColumn, Check, CircleAlert, RefreshCw } from "lucide-react";
import { useState } from "react";
import { CommandBridge, inDesktopShell } from "../core/bridge";
import { EmptyState, formatTime, InlineError, PageTitle } from "../kit/kit";
import { useAppPick } from "../kit/useApp";
import { averageLatency, barHeight, summarizeUsage, type UsageRange } from "./usage";

const RANGES: { days: UsageRange; label: string }[] = [
  { days: 1, label: "Today" },
  { days: 7, label: "This week" },
  { days: 30, label: "This month" },
];

const TABLE_ROWS = 100;
const numbers = new Intl.NumberFormat();

export default function UsagePage() {
  const { set } = useAppPick("set");
  const [range, setRange] = useState<UsageRange>(7);
  const usage = useQuery({
    queryKey: ["usage"],
    queryFn: () => CommandBridge("usage_list"),
    enabled: inDesktopShell,
  });
  const summary = summarizeUsage(usage.data ?? [], range, new Date());
  const { rows, days, peak } = summary;
  const chartLabel =
    `Requests per day over the last ${range} days: ` +
    days.map((day) => `${day.date.toLocaleDateString()}: ${day.count}`).join(", ");

  return (
    <div className="page usage-page">
      <PageTitle
        eyebrow="Usage"
        title="Know what your models use."
        description="A clear view of your requests, tokens, and estimated costs."
        action={
          <button
            type="button"
            className="secondary-button"
            disabled={!inDesktopShell || usage.isFetching}
            onClick={() => void usage.refetch()}
          >
            <RefreshCw size={14} className={usage.isFetching ? "spin" : undefined} />
            Refresh
          </button>
        }
      />
      <div className="tabs">
        {RANGES.map((entry) => (
          <button
            key={entry.days}
            type="button"
            className={entry.days === range ? "active" : undefined}
            aria-pressed={entry.days === range}
            onClick={() => setRange(entry.days)}
          >
            {entry.label}
          </button>
        ))}
      </div>
      <InlineError error={usage.error ?? undefined} />
      <div className="usage-metrics">
        <div>
          <span>Requests</span>
          <strong className="mono">{numbers.format(rows.length)}</strong>
        </div>
        <div>
          <span>Input tokens</span>
          <strong className="mono">{numbers.format(summary.input)}</strong>
        </div>
        <div>
          <span>Output tokens</span>
          <strong className="mono">{numbers.format(summary.output)}</strong>
        </div>
        <div>
          <span>Estimated cost</span>
          <strong className="mono">${summary.cost.toFixed(4)}</strong>
        </div>
      </div>
      {rows.length > 0 ? (
        <>
          <div className="usage-chart" role="img" aria-label={chartLabel}>
            {days.map((day) => (
              <div key={day.date.getTime()}>
                <span className="mono">{day.count === 0 ? "" : day.count}</span>
                <div className="usage-bar" style={{ height: `${barHeight(day.count, peak)}px` }} />
                <small>{day.date.getDate()}</small>
              </div>
            ))}
          </div>
          <div className="section-caption">
            <span>Recent requests</span>
            <span>
              {summary.failed} failed · {averageLatency(summary)} ms average
            </span>
          </div>
          <div className="usage-table">
            <div className="usage-table-head">
              <span>Model</span>
              <span>When</span>
              <span>Tokens in / out</span>
              <span>Result</span>
            </div>
            {rows.slice(0, TABLE_ROWS).map((row, index) => (
              <div key={index}>
                <div>
                  <strong>{row.model}</strong>
                  <small>{row.provider}</small>
                </div>
                <span>{formatTime(row.time)}</span>
                <span className="mono">
                  {numbers.format(row.input)} / {numbers.format(row.output)}
                </span>
                {row.failed ? (
                  <span className="badge badge-danger">
                    <CircleAlert size={12} />
                    Failed
                  </span>
                ) : (
                  <span className="badge">
                    <Check size={12} />
                    Completed
                  </span>
                )}
              </div>
            ))}
          </div>
        </>
      ) : (
        <EmptyState icon={<ChartColumn size={24} />} title="The first request starts the story.">
          <p>Your real usage appears here after you use a connected provider.</p>
          <button type="button" className="text-link" onClick={() => set({ page: "settings" })}>
            Connect a provider
            <ArrowRight size={13} />
          </button>
        </EmptyState>
      )}
      <div className="page-footnote">
        Estimates are separate from provider billing. Missing usage metadata appears as zero tokens; failed or
        interrupted requests can still consume provider quota.
      </div>
    </div>
  );
}
