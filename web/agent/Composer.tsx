// The task composer comes with the agent runtime; until then its slot says
// that it is not available.

import "./agent.css";
import { EmptyState, NOT_AVAILABLE_PAGE } from "../shell/kit/kit";

export interface ComposerProps {
  kind?: "code" | "chat";
  initial?: string;
  compact?: boolean;
}

export function Composer(_props: ComposerProps) {
  return <EmptyState title={NOT_AVAILABLE_PAGE} />;
}
