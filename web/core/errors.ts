// The one way a failure becomes the text the user sees, and the failure
// kind the store acts on.

import { redactSecrets } from "./redact";

export const NOT_A_REPOSITORY =
  "This folder is not a Git repository. Open or clone a repository to use source control. You can still edit files here.";

const MAX_ERROR_LENGTH = 600;
const CUT_LENGTH = 597;

function failureString(value: unknown): string {
  if (value instanceof Error) return value.message ? `${value.name}: ${value.message}` : value.name;
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    // A value without a prototype (or with a toString that throws) has no
    // text form of its own; its tag still says what it was.
    return Object.prototype.toString.call(value);
  }
}

/** The one line of text that toasts and inline error boxes show for a failure. */
export function errorText(value: unknown): string {
  let text = failureString(value);
  if (text.startsWith("Error: ")) text = text.slice(7);
  text = redactSecrets(text).trim();
  if (text.toLowerCase().includes("not a git repository")) return NOT_A_REPOSITORY;
  const usage = /\n\s*usage:/i.exec(text);
  if (usage) text = text.slice(0, usage.index).trim();
  if (text.length > MAX_ERROR_LENGTH) {
    let end = CUT_LENGTH;
    // Never leave half of a surrogate pair at the cut.
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    text = text.slice(0, end) + "…";
  }
  return text;
}

export type CloudErrorCode = "unauthenticated" | string;

/** A failure of the cloud workspace, with a code the store can act on. */
export class CloudError extends Error {
  readonly code: CloudErrorCode;
  readonly status?: number;
  readonly detail?: { head?: string; path?: string; installUrl?: string; retryAfter?: number };

  constructor(code: CloudErrorCode, message: string, status?: number, detail?: CloudError["detail"]) {
    // The name stays "Error", so the shown text is the message itself.
    super(message);
    this.code = code;
    this.status = status;
    this.detail = detail;
  }
}
