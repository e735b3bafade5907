// The one shortcut modifier of the front end and how it is printed:
// Command on Apple platforms, Control everywhere else (Linux included).

function detectApple(): boolean {
  if (typeof navigator === "undefined") return false;
  const text = navigator.platform || navigator.userAgent || "";
  return /Mac|iPhone|iPad/.test(text);
}

export const isApplePlatform: boolean = detectApple();

export function modifierLabelFor(apple: boolean): string {
  return apple ? "⌘" : "Ctrl";
}

export const modifierLabel: string = modifierLabelFor(isApplePlatform);

export function shortcutLabel(key: string, apple: boolean = isApplePlatform): string {
  return `${modifierLabelFor(apple)} ${key}`;
}

type ModifierState = Pick<KeyboardEvent, "metaKey" | "ctrlKey">;

export function hasShortcutModifier(event: ModifierState, apple: boolean = isApplePlatform): boolean {
  return apple ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

/** The short name of a workspace: owner/name for a cloud workspace, else the folder's last segment. */
export function workspaceLabel(workspace: string | undefined): string | undefined {
  if (!workspace) return undefined;
  if (workspace.startsWith("cloud://")) return workspace.slice("cloud://".length);
  const segments = workspace.split(/[/\\]/);
  return segments[segments.length - 1];
}
