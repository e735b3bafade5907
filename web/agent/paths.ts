// Path checks the agent runtime makes before it leases a write scope or lets
// an agent write. The native path rule is stricter and still applies to every
// operation that reaches it; this guard only keeps leases and scopes sane and
// refuses the obvious escapes early.

export const OUTSIDE_WORKSPACE = "Path must stay inside the workspace.";
export const PROTECTED_PATH = "This path contains protected data.";

const PROTECTED_NAMES = new Set([".git", ".ssh", ".aws", ".codex", ".agents", "node_modules", ".env", ".dev.vars"]);

function protectedName(component: string): boolean {
  return PROTECTED_NAMES.has(component) || component.startsWith(".env.") || component.startsWith(".dev.vars.");
}

/** Throws unless the path is a relative path inside the workspace that names no protected data. */
export function guardPath(path: string): void {
  if (path === "" || path.startsWith("/") || /^[A-Za-z]:/.test(path) || path.includes("\\") || path.includes("\0")) {
    throw new Error(OUTSIDE_WORKSPACE);
  }
  const components = path.split("/");
  if (components.includes("..")) throw new Error(OUTSIDE_WORKSPACE);
  if (components.some(protectedName)) throw new Error(PROTECTED_PATH);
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
