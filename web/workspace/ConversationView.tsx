// The conversation and history views are built by later work; until then
// the page says so instead of showing anything that is not real. One module
// serves the chat page, the history page and a conversation shown without a
// workspace.

import "./workspace.css";
import { PageUnavailable } from "../shell/kit/kit";

export interface ConversationViewProps {
  /** true shows the list of stored sessions */
  history?: boolean;
}

export default function ConversationView(_props: ConversationViewProps) {
  return <PageUnavailable />;
}
