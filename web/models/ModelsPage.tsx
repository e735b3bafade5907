// Built by later work; until then the page says so instead of showing
// anything that is not real.

import "./models.css";
import { PageUnavailable } from "../shell/kit/kit";

export default function ModelsPage() {
  return <PageUnavailable />;
}
