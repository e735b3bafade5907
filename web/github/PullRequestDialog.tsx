// Opening a draft pull request from a feature branch that is already on
// GitHub. The native side checks the repository, the branch and the sizes
// again and asks the user in a native dialog before anything is sent;
// Quorvane never merges.

import { GitPullRequestDraft } from "lucide-react";
import { useState, type FormEvent } from "react";
import { CommandBridge, openExternal } from "../core/bridge";
import { Field, Modal } from "../kit/kit";
import { useAppStore } from "../kit/useApp";
import { pullRequestBlocked, type GithubRepository, type PullRequestDraft } from "./repositories";

export const PULL_REQUEST_CREATED = "Draft pull request created.";

export interface PullRequestReply {
  html_url: unknown;
  number: unknown;
}

interface DraftProps {
  repository: GithubRepository;
  draft: PullRequestDraft;
  setDraft(draft: PullRequestDraft): void;
}

/**
 * The tab row's button; shown only where the user may push. Whether the
 * dialog is open is the page's to know, since an open dialog with text in it
 * holds a finished clone back.
 */
export function PullRequestButton({ open, setOpen, ...props }: DraftProps & { open: boolean; setOpen(open: boolean): void }) {
  if (props.repository.permissions?.push !== true) return null;
  return (
    <>
      <button
        type="button"
        className="icon-button"
        title="Create draft pull request"
        aria-label="Create draft pull request"
        onClick={() => setOpen(true)}
      >
        <GitPullRequestDraft size={14} />
      </button>
      <PullRequestDialog {...props} open={open} onClose={() => setOpen(false)} />
    </>
  );
}

export function PullRequestDialog({
  repository,
  draft,
  setDraft,
  open,
  onClose,
}: DraftProps & { open: boolean; onClose(): void }) {
  const store = useAppStore();
  const [running, setRunning] = useState(false);
  const base = repository.default_branch ?? "";

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (pullRequestBlocked(draft, running)) return;
    setRunning(true);
    let reply: PullRequestReply;
    try {
      reply = await CommandBridge("github_create_pr", {
        repo: repository.full_name,
        title: draft.title,
        body: draft.body,
        head: draft.head,
        base,
      });
    } catch (error) {
      store.getState().report(error);
      setRunning(false);
      return;
    }
    setRunning(false);
    onClose();
    store.getState().set({ notice: PULL_REQUEST_CREATED });
    try {
      if (typeof reply?.html_url !== "string") throw new Error("GitHub did not say where the pull request is.");
      await openExternal(reply.html_url);
    } catch (error) {
      store.getState().report(error);
    }
  };

  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Open a draft pull request"
      description="Push your feature branch first. Quorvane never merges pull requests."
    >
      <form onSubmit={submit}>
        <Field label="Title">
          <input value={draft.title} onChange={(event) => setDraft({ ...draft, title: event.target.value })} />
        </Field>
        <Field label="Head branch">
          <input value={draft.head} onChange={(event) => setDraft({ ...draft, head: event.target.value })} />
        </Field>
        <Field label="Base branch">
          <input value={base} readOnly />
        </Field>
        <Field label="Description and verification">
          <textarea
            rows={6}
            value={draft.body}
            placeholder="What changed, why, and what tests actually ran…"
            onChange={(event) => setDraft({ ...draft, body: event.target.value })}
          />
        </Field>
        <div className="button-row">
          <button type="submit" className="primary-button" disabled={pullRequestBlocked(draft, running)}>
            Create draft pull request
          </button>
        </div>
      </form>
    </Modal>
  );
}
