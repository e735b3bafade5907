// Path checks the agent runtime makes before it leases a write scope or lets
// an agent write. The native path rule is stricter and still applies to every
// operation that reaches it; this guard only keeps leases and scopes sane and
// refuses the obvious escapes early.

export const OUTSIDE_WORKSPACE = "Path must stay inside the workspace.";
export const PROTECTED_PATH = "This path contains protected data.";

// The native protected-name rule, case for case (tests/path-vectors.json
// holds the shared cases): secrets, version control, build output and the
// files that hold only private keys or stored credentials.
const PROTECTED_NAMES = new Set([
  ".git",
  ".ssh",
  ".aws",
  "dist",
  ".env",
  ".codex",
  "target",
  ".agents",
  ".quorvane",
  "node_modules",
  ".dev.vars",
  "id_rsa",
  "id_ecdsa",
  "id_ed25519",
  ".netrc",
  ".git-credentials",
  ".pgpass",
]);
const PROTECTED_PREFIXES = [".env.", ".dev.vars."];
const PROTECTED_SUFFIXES = [".pem", ".key", ".p12", ".pfx"];
// The first character of each prefix and the last of each suffix: most
// names start and end with none of them, and are passed by two looks.
const PREFIX_FIRSTS = new Set(PROTECTED_PREFIXES.map((prefix) => prefix.charCodeAt(0)));
const SUFFIX_LASTS = new Set(PROTECTED_SUFFIXES.map((suffix) => suffix.charCodeAt(suffix.length - 1)));

/**
 * A name as the rule compares it: ASCII letters (and the Kelvin sign) lower-
 * cased, every default-ignorable code point dropped, then trailing spaces,
 * dots and tildes dropped.
 */
export function comparableName(name: string): string {
  if (plainName(name)) return name;
  return name
    .replace(/[A-Z\u212A]/g, (c) => (c === "\u212A" ? "k" : c.toLowerCase()))
    .replace(/\p{Default_Ignorable_Code_Point}/gu, "")
    .replace(/[ .~]+$/, "");
}

// Lower-case ASCII letters, digits, "-", "_" and inner dots: the name is its
// own comparable form. Most names are, and a tree of a hundred thousand paths
// is checked name by name.
function plainName(name: string): boolean {
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    const plain = (c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39) || c === 0x2d || c === 0x5f || (c === 0x2e && i < name.length - 1);
    if (!plain) return false;
  }
  return true;
}

/** Whether one component of a path is a protected name. */
export function protectedName(component: string): boolean {
  // The comparable form is never longer than the name.
  if (component.length < 4) return false;
  const name = comparableName(component);
  if (name.length < 4) return false;
  if (PROTECTED_NAMES.has(name)) return true;
  if (PREFIX_FIRSTS.has(name.charCodeAt(0)) && PROTECTED_PREFIXES.some((prefix) => name.startsWith(prefix))) return true;
  return SUFFIX_LASTS.has(name.charCodeAt(name.length - 1)) && PROTECTED_SUFFIXES.some((suffix) => name.endsWith(suffix));
}

/** Whether a component of the path is a protected name (the root, "." and ".." never are). */
export function protectedPath(path: string): boolean {
  return path.split("/").some((component) => component !== "." && component !== ".." && protectedName(component));
}

/** Throws unless the path is a relative path inside the workspace that names no protected data. */
export function guardPath(path: string): void {
  if (path === "" || path.startsWith("/") || /^[A-Za-z]:/.test(path) || path.includes("\\") || path.includes("\0")) {
    throw new Error(OUTSIDE_WORKSPACE);
  }
  const components = path.split("/");
  if (components.includes("..")) throw new Error(OUTSIDE_WORKSPACE);
  if (protectedPath(path)) throw new Error(PROTECTED_PATH);
}

/** Drops empty and "." components; "." when nothing is left. Letter case is kept. */
export function normalizePath(path: string): string {
  const kept = path.split("/").filter((component) => component !== "" && component !== ".");
  return kept.length === 0 ? "." : kept.join("/");
}

/**
 * Whether one of the scopes covers the path. "." and "./" cover the whole
 * workspace, an empty scope covers nothing, and a folder covers itself and
 * everything below it but not a sibling that merely shares its first letters.
 */
export function inScope(path: string, scopes: readonly string[]): boolean {
  guardPath(path);
  const target = normalizePath(path);
  return scopes.some((scope) => {
    const normal = normalizePath(scope);
    if (normal === ".") return scope.startsWith(".");
    return normal === target || target.startsWith(normal + "/");
  });
}
