import { fakeShell, flush } from "../core/native-fake";
import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import ConversationView, { MESSAGE_WINDOW } from "./ConversationView";
import { redrawDelay, STREAM_REDRAW_MS } from "./conversation";
import { renderWithStore, testStore } from "../kit/testing";
import type { ChatMessage, SessionRecord } from "../core/types";

function session(id: string, patch: Partial<SessionRecord> = {}): SessionRecord {
  return { id, title: id, kind: "chat", updated: 1_700_000_000_000, messages: [], agents: [], events: [], status: "completed", ...patch };
}

const talk: ChatMessage[] = [
  { role: "user", content: "What is a monad?" },
  { role: "assistant", content: "A **burrito**, roughly." },
  { role: "user", content: "Explain again" },
  { role: "assistant", content: null },
];
import { flow } from "../agent/recorded-flow";
import type { AppStoreApi } from "../core/store";

let store: AppStoreApi;

// The task flow the store's actions reach: sending is only recorded.
vi.mock("../agent/send", async (original) => (await import("../agent/recorded-flow")).recordedFlow(await original()));

beforeEach(() => {
  fakeShell.reset();
  flow.sendMessage.mockClear();
  store = testStore({ page: "chat" });
});

describe("conversation", () => {
  test("messages render as Markdown under their labels; Try again resends the nearest user message at its place", async () => {
    const user = userEvent.setup();
    store = testStore({ page: "chat", sessions: [session("s1", { messages: talk, title: "Monads" })], sessionId: "s1" });
    renderWithStore(<ConversationView />, store);
    expect(screen.getByRole("heading", { name: "Monads" })).toBeInTheDocument();
    expect(screen.getAllByText("You")).toHaveLength(2);
    expect(screen.getAllByText("Quorvane")).toHaveLength(2);
    expect(screen.getByText("burrito").tagName).toBe("STRONG");
    expect(screen.getAllByRole("button", { name: "Try again" })).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Try again" }));
    expect(flow.sendMessage).toHaveBeenCalledWith(store, "Explain again", "chat", 2, undefined);
  });

  test.each([
    ["the last message is the user's", { messages: talk.slice(0, 3) }, {}],
    ["a task runs", { messages: talk }, { busy: true }],
    ["a message is being sent", { messages: talk }, { sending: true }],
  ])("no Try again when %s", (_case, sessionPatch, statePatch) => {
    store = testStore({ page: "chat", sessions: [session("s1", sessionPatch)], sessionId: "s1", ...statePatch });
    renderWithStore(<ConversationView />, store);
    expect(screen.queryByRole("button", { name: "Try again" })).not.toBeInTheDocument();
  });

  test("only the chat's and the main agents' streams show, and only while the session runs", () => {
    const agents = [
      { id: "m", name: "Main agent", task: "t", paths: ["."], status: "running" as const, started: 1 },
      { id: "c", parent: "m", name: "Scout", task: "t", paths: [], status: "running" as const, started: 2 },
    ];
    store = testStore({
      page: "chat",
      busy: true,
      sessions: [session("s1", { kind: "code", status: "running", agents, messages: [{ role: "user", content: "go" }] })],
      sessionId: "s1",
      streaming: { m: "main says hi", c: "SUBAGENT SECRET" },
    });
    renderWithStore(<ConversationView />, store);
    expect(screen.getByText("main says hi")).toBeInTheDocument();
    expect(screen.queryByText(/SUBAGENT SECRET/)).not.toBeInTheDocument();
    expect(screen.queryByText("Working through it…")).not.toBeInTheDocument();
    act(() => store.setState({ streaming: { c: "SUBAGENT SECRET" } }));
    expect(screen.getByText("Working through it…")).toBeInTheDocument();
    act(() => store.getState().updateSession("s1", { status: "completed" }));
    act(() => store.setState({ busy: false, streaming: { m: "left over" } }));
    expect(screen.queryByText("left over")).not.toBeInTheDocument();
  });

  test("tokens faster than the answer can be drawn are drawn together, the newest text within the delay, the end at once", () => {
    vi.useFakeTimers();
    try {
      const running = session("s1", { status: "running", messages: [{ role: "user", content: "Count" }] });
      store = testStore({ page: "chat", busy: true, sessions: [running], sessionId: "s1", streaming: { chat: "0" } });
      renderWithStore(<ConversationView />, store);
      const streamedText = () => document.querySelector(".message.assistant.streaming .message-text")?.textContent ?? null;
      expect(streamedText()).toBe("0");
      // Forty tokens within 40 ms of the first drawing: none of them drawn yet.
      let text = "0";
      for (let token = 1; token <= 40; token += 1) {
        text += ` ${token}`;
        act(() => store.setState({ streaming: { chat: text } }));
        act(() => vi.advanceTimersByTime(1));
      }
      expect(streamedText()).toBe("0");
      // Then all of them in one drawing, once the delay is over.
      act(() => vi.advanceTimersByTime(STREAM_REDRAW_MS));
      expect(streamedText()).toBe(text);
      // The next token right after is held back again, not lost.
      act(() => store.setState({ streaming: { chat: `${text} 41` } }));
      expect(streamedText()).toBe(text);
      act(() => vi.advanceTimersByTime(STREAM_REDRAW_MS));
      expect(streamedText()).toBe(`${text} 41`);
      // The end of the answer is drawn without waiting.
      act(() => store.setState({ streaming: { chat: `${text} 41 42` } }));
      act(() => {
        store.getState().updateSession("s1", { status: "completed", messages: [{ role: "user", content: "Count" }, { role: "assistant", content: "Counted." }] });
        store.setState({ busy: false, streaming: {} });
      });
      expect(streamedText()).toBeNull();
      expect(screen.getByText("Counted.")).toBeInTheDocument();
    } finally {
      vi.clearAllTimers();
      vi.useRealTimers();
    }
  });

  test.each([
    ["never drawn", 0, Number.NEGATIVE_INFINITY, 0, 0],
    ["drawn just now, cheaply", 1_000, 1_000, 5, STREAM_REDRAW_MS],
    ["drawn 60 ms ago, cheaply", 1_060, 1_000, 5, STREAM_REDRAW_MS - 60],
    ["drawn long ago", 5_000, 1_000, 5, 0],
    ["an expensive drawing waits four times its cost", 1_000, 1_000, 50, 200],
    ["a clock that went back counts no cost", 1_000, 1_000, -30, STREAM_REDRAW_MS],
  ])("redraw delay: %s", (_case, now, lastDrawn, cost, delay) => {
    expect(redrawDelay(now, lastDrawn, cost)).toBe(delay);
  });

  test("a Markdown injection shows its HTML as text, runs nothing and links nowhere unsafe", () => {
    const hostile = [
      '<img src=x onerror="window.__pwned=1">',
      "<script>window.__pwned=2</script>",
      "[click](javascript:window.__pwned=3) and [also](JaVaScRiPt:alert(1))",
      '<a href="javascript:alert(1)">raw</a>',
      "[ok](https://example.com/docs)",
    ].join("\n\n");
    store = testStore({ page: "chat", sessions: [session("s1", { messages: [{ role: "assistant", content: hostile }] })], sessionId: "s1" });
    const { container } = renderWithStore(<ConversationView />, store);
    const messages = container.querySelector(".conversation-messages")!;
    expect(messages.querySelector("img, script, iframe, [onerror]")).toBeNull();
    const hrefs = [...messages.querySelectorAll("a")].map((anchor) => anchor.getAttribute("href") ?? "");
    expect(hrefs.some((href) => /^\s*javascript:/i.test(href))).toBe(false);
    expect(hrefs).toContain("https://example.com/docs");
    expect(messages.textContent).toContain("<script>window.__pwned=2</script>");
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  test("export writes each message under its role, a null content as an empty body", async () => {
    const user = userEvent.setup();
    fakeShell.answer("conversation_export", true);
    store = testStore({ page: "chat", sessions: [session("s1", { messages: talk })], sessionId: "s1" });
    renderWithStore(<ConversationView />, store);
    await user.click(screen.getByRole("button", { name: "Export conversation" }));
    await flush();
    expect(fakeShell.calls("conversation_export")).toEqual([
      {
        name: "quorvane-s1.md",
        content:
          "## user\n\nWhat is a monad?\n\n## assistant\n\nA **burrito**, roughly.\n\n## user\n\nExplain again\n\n## assistant\n\n",
      },
    ]);
    expect(store.getState().notice).toBe("Conversation exported.");
  });

  test("copy puts the content on the clipboard and says so", async () => {
    const user = userEvent.setup();
    store = testStore({ page: "chat", sessions: [session("s1", { messages: talk.slice(0, 2) })], sessionId: "s1" });
    renderWithStore(<ConversationView />, store);
    await user.click(screen.getAllByRole("button", { name: "Copy message" })[1]!);
    await expect(navigator.clipboard.readText()).resolves.toBe("A **burrito**, roughly.");
    expect(store.getState().notice).toBe("Copied to clipboard.");
  });

  test("a long conversation draws its newest messages first and the earlier ones on request", async () => {
    const user = userEvent.setup();
    const many: ChatMessage[] = Array.from({ length: 2000 }, (_, index) => ({
      role: index % 2 === 0 ? "user" : "assistant",
      content: `message ${index}`,
    }));
    store = testStore({ page: "chat", sessions: [session("s1", { messages: many })], sessionId: "s1" });
    const { container } = renderWithStore(<ConversationView />, store);
    expect(container.querySelectorAll(".message")).toHaveLength(MESSAGE_WINDOW);
    expect(screen.getByText("message 1999")).toBeInTheDocument();
    expect(screen.getAllByRole("button", { name: "Try again" })).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Show earlier messages" }));
    expect(container.querySelectorAll(".message")).toHaveLength(2 * MESSAGE_WINDOW);
  });

  test("without messages the intro shows, export is off and New chat starts a conversation", async () => {
    const user = userEvent.setup();
    renderWithStore(<ConversationView />, store);
    expect(screen.getByRole("heading", { name: "A place to think things through." })).toBeInTheDocument();
    expect(screen.getByText(/Good questions/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Export conversation" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "New chat" }));
    expect(store.getState().sessions).toHaveLength(1);
    expect(store.getState().sessionId).toBe(store.getState().sessions[0]!.id);
  });
});

describe("history", () => {
  const sessions = [
    session("a", { title: "Refactor the Parser", kind: "code" }),
    session("b", { title: "Dinner ideas", messages: [{ role: "user", content: "parser combinators?" }] }),
    session("c", { title: "parsing logs" }),
  ];

  test.each([
    ["", ["Refactor the Parser", "Dinner ideas", "parsing logs"]],
    ["  PARS ", ["Refactor the Parser", "parsing logs"]],
    ["parser", ["Refactor the Parser"]],
    ["Dinner", ["Dinner ideas"]],
  ])("the search %j lists the matching titles in order", async (search, titles) => {
    const user = userEvent.setup();
    store = testStore({ page: "history", sessions });
    renderWithStore(<ConversationView history />, store);
    if (search !== "") await user.type(screen.getByRole("textbox", { name: "Search sessions" }), search);
    const rows = screen.getAllByRole("listitem");
    expect(rows.map((row) => row.querySelector("strong")!.textContent)).toEqual(titles);
  });

  test("the empty states tell no sessions from no match", async () => {
    const user = userEvent.setup();
    const { unmount } = renderWithStore(<ConversationView history />, store);
    expect(screen.getByText("A clean slate.")).toBeInTheDocument();
    unmount();
    store = testStore({ page: "history", sessions });
    renderWithStore(<ConversationView history />, store);
    await user.type(screen.getByRole("textbox", { name: "Search sessions" }), "zebra");
    expect(screen.getByText("Nothing matches that search.")).toBeInTheDocument();
  });

  test("a row opens its session on the page of its kind and shows its details", async () => {
    const user = userEvent.setup();
    store = testStore({ page: "history", sessions });
    renderWithStore(<ConversationView history />, store);
    const row = screen.getAllByRole("listitem")[0]!;
    expect(within(row).getByText(/ · Coding task · completed$/)).toBeInTheDocument();
    await user.click(within(row).getByRole("button", { name: /^Refactor the Parser/ }));
    expect(store.getState()).toMatchObject({ sessionId: "a", page: "workspace" });
  });

  test("deleting the open session asks first, deletes it and clears the current session", async () => {
    const user = userEvent.setup();
    fakeShell.answer("session_delete", null);
    store = testStore({ page: "history", sessions, sessionId: "b" });
    renderWithStore(<ConversationView history />, store);
    await user.click(screen.getByRole("button", { name: "Delete Dinner ideas" }));
    const dialog = screen.getByRole("dialog", { name: "Delete this saved session?" });
    await user.click(within(dialog).getByRole("button", { name: "Delete session" }));
    await flush();
    expect(fakeShell.calls("session_delete")).toEqual([{ id: "b" }]);
    expect(store.getState().sessionId).toBeUndefined();
    expect(screen.queryByText("Dinner ideas")).not.toBeInTheDocument();
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
  });

  test("a failed delete is reported and the list stays; delete is off while a task runs", async () => {
    const user = userEvent.setup();
    fakeShell.fail("session_delete", "database is locked");
    store = testStore({ page: "history", sessions, sessionId: "b" });
    const { unmount } = renderWithStore(<ConversationView history />, store);
    await user.click(screen.getByRole("button", { name: "Delete parsing logs" }));
    await user.click(screen.getByRole("button", { name: "Delete session" }));
    await flush();
    expect(store.getState().error).toBe("database is locked");
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
    expect(store.getState().sessionId).toBe("b");
    unmount();
    store = testStore({ page: "history", sessions, busy: true });
    renderWithStore(<ConversationView history />, store);
    expect(screen.getByRole("button", { name: "Delete parsing logs" })).toBeDisabled();
  });
});
