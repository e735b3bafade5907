import { flowDrafting, INITIAL_FLOW, pageFlow, WAITING_FOR_GITHUB, type PageAction, type PageFlow } from "./page-flow";
import { EMPTY_DRAFT } from "./repositories";

const code = { user_code: "WDJB-MJHT", verification_uri: "https://github.com/login/device" };
const run = (actions: PageAction[], from: PageFlow = INITIAL_FLOW) => actions.reduce(pageFlow, from);

describe("the repositories page's sign-in", () => {
  test.each<[string, PageAction[], Pick<PageFlow, "signIn" | "code" | "status">]>([
    ["a browser sign-in that settles", [{ type: "connect", status: "Go" }, { type: "settle" }], { signIn: "idle", code: undefined, status: "Go" }],
    ["a device code, kept when the start settles after it", [{ type: "connect" }, { type: "code", code }, { type: "settle" }], { signIn: "polling", code, status: WAITING_FOR_GITHUB }],
    ["a code closed", [{ type: "connect" }, { type: "code", code }, { type: "end" }], { signIn: "idle", code: undefined, status: WAITING_FOR_GITHUB }],
    ["a code without a sign-in asking for it", [{ type: "code", code }], { signIn: "idle", code: undefined, status: "" }],
    ["a second connect while one runs", [{ type: "connect", status: "One" }, { type: "connect", status: "Two" }], { signIn: "connecting", code: undefined, status: "One" }],
  ])("%s", (_, actions, expected) => {
    expect(run(actions)).toMatchObject(expected);
  });
});

test("selecting another repository starts on its issues without an item; the same one keeps both", () => {
  const item = { number: 1, title: "Bug" };
  const open = run([{ type: "select", name: "o/a" }, { type: "tab", tab: "checks" }, { type: "openItem", item }]);
  expect(pageFlow(open, { type: "select", name: "o/a" })).toBe(open);
  expect(pageFlow(open, { type: "select", name: "o/b" })).toMatchObject({ selected: "o/b", tab: "issues", item: undefined });
});

test.each<[string, PageAction[], boolean, boolean]>([
  ["an open dialog with a title", [{ type: "pullRequestOpen", open: true }, { type: "pullRequest", draft: { ...EMPTY_DRAFT, title: "T" } }], true, true],
  ["the same dialog closed", [{ type: "pullRequest", draft: { ...EMPTY_DRAFT, body: "B" } }], true, false],
  ["an open dialog whose repository left the page", [{ type: "pullRequestOpen", open: true }, { type: "pullRequest", draft: { ...EMPTY_DRAFT, title: "T" } }], false, false],
  ["an open dialog with blanks only", [{ type: "pullRequestOpen", open: true }, { type: "pullRequest", draft: { ...EMPTY_DRAFT, title: " ", body: "\n" } }], true, false],
])("drafting: %s", (_, actions, shown, drafting) => {
  expect(flowDrafting(run(actions), undefined, shown)).toBe(drafting);
});
