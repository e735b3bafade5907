// The repositories page's flows as one state and one reducer: browsing (the
// search, the selected repository, its item tab), the item dialog, the
// draft pull request dialog and its text, the AI task text, and the sign-in
// (browser or device). The sign-in is a life with a table of moves; an
// action its phase does not allow changes nothing. Drafting, the clone-ready
// banner's hold (the store's `drafting`, mirrored from here) and the dialogs
// all read this one state.

import { follow, type Moves } from "../core/moves";
import { isDrafting, type DeviceCode, type GithubItem, type ItemTab, type PullRequestDraft, EMPTY_DRAFT } from "./repositories";

/**
 * The sign-in from the page. "connecting" is a browser sign-in under way or
 * a device code being asked for; "polling" holds a device code and polls
 * GitHub while its dialog is shown.
 */
export type SignInPhase = "idle" | "connecting" | "polling";
export type SignInMove = "connect" | "code" | "settle" | "end";

const SIGN_IN_MOVES: Moves<SignInPhase, SignInMove> = {
  idle: { connect: "connecting" },
  connecting: { code: "polling", settle: "idle" },
  // A sign-in handed over while a code is shown asks for a new one.
  polling: { connect: "connecting", end: "idle" },
};

export interface PageFlow {
  search: string;
  /** The selected repository's full name. */
  selected: string | undefined;
  tab: ItemTab;
  /** The issue or pull request whose dialog is open. */
  item: GithubItem | undefined;
  aiTask: string;
  /** The draft pull request's text, kept while its dialog is closed, and whether the dialog is open. */
  pullRequest: PullRequestDraft;
  pullRequestOpen: boolean;
  sessionOnly: boolean;
  signIn: SignInPhase;
  /** The device code while `signIn` is "polling". */
  code: DeviceCode | undefined;
  /** The sign-in's last word. */
  status: string;
}

export const INITIAL_FLOW: PageFlow = {
  search: "",
  selected: undefined,
  tab: "issues",
  item: undefined,
  aiTask: "",
  pullRequest: EMPTY_DRAFT,
  pullRequestOpen: false,
  sessionOnly: true,
  signIn: "idle",
  code: undefined,
  status: "",
};

export type PageAction =
  | { type: "search"; text: string }
  | { type: "select"; name: string }
  | { type: "tab"; tab: ItemTab }
  | { type: "openItem"; item: GithubItem }
  | { type: "closeItem" }
  | { type: "aiTask"; text: string }
  | { type: "pullRequest"; draft: PullRequestDraft }
  | { type: "pullRequestOpen"; open: boolean }
  | { type: "sessionOnly"; value: boolean }
  | { type: "connect"; status?: string }
  | { type: "code"; code: DeviceCode }
  | { type: "settle" }
  | { type: "end" }
  | { type: "status"; text: string };

/** The device code's dialog says this until GitHub's first answer. */
export const WAITING_FOR_GITHUB = "Waiting for GitHub authorization";

function signIn(flow: PageFlow, move: SignInMove, patch: Partial<PageFlow> = {}): PageFlow {
  const next = follow(SIGN_IN_MOVES, flow.signIn, move);
  if (next === undefined) return flow;
  return { ...flow, ...patch, signIn: next, code: next === "polling" ? (patch.code ?? flow.code) : undefined };
}

export function pageFlow(flow: PageFlow, action: PageAction): PageFlow {
  switch (action.type) {
    case "search":
      return { ...flow, search: action.text };
    case "select":
      // Another repository starts on its issues with no item open.
      return action.name === flow.selected ? flow : { ...flow, selected: action.name, tab: "issues", item: undefined };
    case "tab":
      return { ...flow, tab: action.tab };
    case "openItem":
      return { ...flow, item: action.item };
    case "closeItem":
      return { ...flow, item: undefined };
    case "aiTask":
      return { ...flow, aiTask: action.text };
    case "pullRequest":
      return { ...flow, pullRequest: action.draft };
    case "pullRequestOpen":
      return { ...flow, pullRequestOpen: action.open };
    case "sessionOnly":
      return { ...flow, sessionOnly: action.value };
    case "connect":
      return signIn(flow, "connect", action.status === undefined ? {} : { status: action.status });
    case "code":
      return signIn(flow, "code", { code: action.code, status: WAITING_FOR_GITHUB });
    case "settle":
      return signIn(flow, "settle");
    case "end":
      return signIn(flow, "end");
    case "status":
      return { ...flow, status: action.text };
  }
}

/**
 * Whether a finished clone must wait for the user: an open pull request
 * dialog with text in it, or a task text of their own. `shown` says whether
 * the selected repository, and so the dialog, is on the page.
 */
export function flowDrafting(flow: PageFlow, cloneTask: string | undefined, shown: boolean): boolean {
  return isDrafting(flow.aiTask, cloneTask, flow.pullRequestOpen && shown ? flow.pullRequest : undefined);
}
