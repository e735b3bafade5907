// Built by later work; until then the page says so instead of showing
// anything that is not real.

import "./github.css";
import { PageUnavailable } from "../kit/kit";

export default function RepositoriesPage() {
  return <PageUnavailable />;
}
