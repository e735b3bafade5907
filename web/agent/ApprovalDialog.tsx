// The user's decision on the first queued operation. Closing the dialog in
// any way denies it; the approve button arms only after a short delay so a
// click or key press meant for something else cannot approve a new request.

import "./agent.css";
import { ArrowRight, ShieldAlert } from "lucide-react";
import { useEffect, useState } from "react";
import type { ReactNode } from "react";
import { Modal } from "../kit/kit";
import { useAppPick } from "../kit/useApp";

export const ARM_DELAY_MS = 400;

const COMMAND_TOOLS = new Set(["execute_command", "run_tests"]);

const FILE_STATUS: Record<string, string> = { A: "Added", M: "Modified", D: "Deleted" };

/** What a cloud commit's review holds; every member may be missing from what arrives. */
interface CommitReview {
  repo?: unknown;
  branch?: unknown;
  message?: unknown;
  files?: unknown;
  diff?: unknown;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

function ReviewBody({ review }: { review: CommitReview }) {
  const files = Array.isArray(review.files) ? (review.files as { path?: unknown; status?: unknown }[]) : [];
  const row = (label: string, value: ReactNode) => (
    <>
      <span className="muted small">{label}</span>
      {value}
    </>
  );
  return (
    <div className="commit-review">
      {row("Repository", <span className="mono">{text(review.repo)}</span>)}
      {row("Branch", <span className="mono">{text(review.branch)}</span>)}
      {row("Message", <span className="commit-message">{text(review.message)}</span>)}
      {row(
        "Files in this commit",
        <ul className="commit-files">
          {files.map((file, index) => {
            const status = text(file?.status);
            return (
              <li key={`${text(file?.path)}:${index}`}>
                <span className="badge">{FILE_STATUS[status] ?? status}</span> <span className="mono">{text(file?.path)}</span>
              </li>
            );
          })}
        </ul>,
      )}
      <details>
        <summary>Show the changes</summary>
        <pre className="approval-code">{text(review.diff)}</pre>
      </details>
    </div>
  );
}

export function ApprovalDialog() {
  const { approvals, decide } = useAppPick("approvals", "decide");
  const head = approvals[0];
  // The id of the request whose button is armed. Keeping the id rather than
  // a flag means a new head is disabled from its very first render, not only
  // once an effect has reset a flag the previous head left on.
  const [armedId, setArmedId] = useState<string | undefined>(undefined);
  const headId = head?.id;

  useEffect(() => {
    if (headId === undefined) return;
    const timer = setTimeout(() => setArmedId(headId), ARM_DELAY_MS);
    return () => clearTimeout(timer);
  }, [headId]);

  if (!head) return null;
  const review = head.review !== undefined && head.review !== null && typeof head.review === "object";
  const note = review
    ? "This publishes a commit to GitHub. Nothing was run or tested."
    : COMMAND_TOOLS.has(head.tool)
      ? "This runs project code with your user permissions. The workspace boundary does not sandbox commands."
      : "This operation changes the selected workspace. Approval applies once to these exact arguments.";
  const others = approvals.length - 1;

  return (
    <Modal
      open
      onClose={() => decide(head.id, false)}
      title="A decision for you"
      description="Review this operation before Quorvane continues."
      wide
    >
      <div className="approval-meta">
        <span className="badge">
          <ShieldAlert size={10} />
          {head.tool}
        </span>
        <span className="mono">{head.agentId === "user" ? "Your action" : "Agent request"}</span>
      </div>
      {review ? (
        <ReviewBody review={head.review as CommitReview} />
      ) : (
        <pre className="approval-code">{JSON.stringify(head.args, null, 2)}</pre>
      )}
      <p className="muted small">{note}</p>
      <div className="button-row">
        <button type="button" className="secondary-button" onClick={() => decide(head.id, false)}>
          Deny
        </button>
        <button type="button" className="primary-button" disabled={armedId !== head.id} onClick={() => decide(head.id, true)}>
          {review ? "Commit to GitHub" : "Allow once"}
          <ArrowRight size={15} />
        </button>
      </div>
      {others > 0 ? <p className="faint">{others} more requests waiting</p> : null}
    </Modal>
  );
}
