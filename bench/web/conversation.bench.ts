// @vitest-environment jsdom
// The conversation view with 2,000 messages: what the main thread spends
// drawing it, on a streamed token, and when the reader scrolls to earlier
// messages. Each figure is one uninterrupted piece of main-thread work, so
// it stands for the longest task that event causes (jsdom does no layout or
// paint; a real window adds those, which `content-visibility` keeps to the
// messages near the view).
//
// Run from web/:  npx vitest bench --run --config ../bench/web/vitest.config.mjs

import { createElement } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { bench, describe } from "vitest";
import ConversationView from "../../web/workspace/ConversationView";
import { QueryClientProvider } from "@tanstack/react-query";
import { createAppStore } from "../../web/app/store";
import { createQueryClient } from "../../web/kit/query";
import { AppStoreProvider } from "../../web/kit/useApp";
import { initialData } from "../../web/core/state";
import type { ChatMessage, SessionRecord } from "../../web/core/types";

const paragraph =
  "Here is how the parser handles it: the **tokeniser** reads `input` in one pass, then\n\n" +
  "```ts\nconst tree = parse(tokens);\n```\n\n- first the headings\n- then the [links](https://example.com)\n";
const messages: ChatMessage[] = Array.from({ length: 2_000 }, (_, index) => ({
  role: index % 2 === 0 ? "user" : "assistant",
  content: index % 2 === 0 ? `Question ${index}: why does this fail?` : paragraph,
}));
const session: SessionRecord = {
  id: "long",
  title: "A long conversation",
  kind: "chat",
  updated: 1,
  messages,
  agents: [],
  events: [],
  status: "running",
};

const store = createAppStore();
const client = createQueryClient();

function mount(): { root: Root; host: HTMLElement } {
  store.setState({ ...initialData(), ready: true, page: "chat", sessions: [session], sessionId: "long", busy: true });
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const view = createElement(QueryClientProvider, { client }, createElement(ConversationView));
  flushSync(() => root.render(createElement(AppStoreProvider, { store }, view)));
  return { root, host };
}

function unmount({ root, host }: { root: Root; host: HTMLElement }): void {
  root.unmount();
  host.remove();
}

describe("a conversation of 2,000 messages", () => {
  bench("opening it", () => {
    unmount(mount());
  });

  let view: ReturnType<typeof mount> | undefined;
  let streamed = "";
  bench(
    "a streamed token",
    () => {
      streamed += "token ";
      flushSync(() => store.setState({ streaming: { chat: streamed } }));
    },
    {
      setup: () => {
        view = mount();
        streamed = "";
      },
      teardown: () => {
        if (view) unmount(view);
      },
    },
  );

  bench(
    "showing 30 earlier messages",
    () => {
      const button = view?.host.querySelector<HTMLButtonElement>(".earlier-messages");
      flushSync(() => button?.click());
    },
    {
      setup: () => {
        view = mount();
      },
      teardown: () => {
        if (view) unmount(view);
      },
    },
  );
});
