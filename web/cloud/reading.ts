// Reading a committed file of a cloud workspace, and the status text the Git
// tools answer with. A file too large or not text is a soft refusal: project
// inspection skips it and a diff names it instead of failing.

import type { BaseFile, StatusLetter } from "./model";
import { decodeText } from "./search";

export const READ_MAX_BYTES = 1_000_000;
export const FILE_TOO_LARGE = "File exceeds 1 MB.";
export const BINARY_FILE = "Binary files cannot be opened in a cloud workspace.";

export class ReadRefusal extends Error {}

/**
 * The path names no file of the workspace (none staged, none in the base):
 * a reader can tell a file that is gone from one whose read failed.
 */
export class MissingFile extends Error {}

/** The committed text of a base file; `load` answers its bytes (through the blob cache). */
export async function readBaseText(file: BaseFile, load: () => Promise<Uint8Array>): Promise<string> {
  if (file.size > READ_MAX_BYTES) throw new ReadRefusal(FILE_TOO_LARGE);
  let bytes: Uint8Array;
  try {
    bytes = await load();
  } catch (error) {
    if (error instanceof Error && error.message === FILE_TOO_LARGE) throw new ReadRefusal(FILE_TOO_LARGE);
    throw error;
  }
  if (bytes.length > READ_MAX_BYTES) throw new ReadRefusal(FILE_TOO_LARGE);
  const text = decodeText(bytes);
  if (text === undefined) throw new ReadRefusal(BINARY_FILE);
  return text;
}

/** "## {branch} (base {short base})" and a line a staged change, in path order. */
export function statusText(branch: string, base: string, staged: { path: string; status: StatusLetter }[]): string {
  const sorted = [...staged].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return [`## ${branch} (base ${base.slice(0, 7)})`, ...sorted.map((change) => `${change.status}  ${change.path}`)].join("\n");
}
