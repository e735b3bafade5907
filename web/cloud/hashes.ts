// The two hashes of the cloud workspace: the revision hash a write must
// present (the same token the local workspace hands out) and Git's blob id,
// which tells whether a text is the file GitHub already has.

const encoder = new TextEncoder();

function hex(buffer: ArrayBuffer): string {
  return Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes. */
export async function revisionHash(text: string): Promise<string> {
  return hex(await crypto.subtle.digest("SHA-256", encoder.encode(text)));
}

/** Git's object id of a file with these bytes. */
export async function blobId(bytes: Uint8Array): Promise<string> {
  const head = encoder.encode(`blob ${bytes.length}\0`);
  const object = new Uint8Array(head.length + bytes.length);
  object.set(head);
  object.set(bytes, head.length);
  return hex(await crypto.subtle.digest("SHA-1", object));
}

export function textBlobId(text: string): Promise<string> {
  return blobId(encoder.encode(text));
}
