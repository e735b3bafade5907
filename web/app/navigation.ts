// The workbench pages of the sidebar, in order, with their shortcut digits.

import { ChartColumn, FileCode2, History, Layers, MessageSquare, Settings2, Users, type LucideIcon } from "lucide-react";
import { Github } from "../kit/icons";
import { pageDigits } from "../core/shortcuts";
import type { PageId } from "../core/state";

export interface NavItem {
  id: PageId;
  label: string;
  icon: LucideIcon;
  key: string;
}

export const navItems: readonly NavItem[] = [
  { id: "workspace", label: "Workspace", icon: FileCode2, key: pageDigits[0] },
  { id: "chat", label: "Chat", icon: MessageSquare, key: pageDigits[1] },
  { id: "models", label: "Models", icon: Layers, key: pageDigits[2] },
  { id: "agents", label: "Agent team", icon: Users, key: pageDigits[3] },
  { id: "repositories", label: "Repositories", icon: Github, key: pageDigits[4] },
];

/** Pages reached from elsewhere than the navigation list. */
export const otherPages: readonly { id: PageId; label: string; icon: LucideIcon }[] = [
  { id: "settings", label: "Settings", icon: Settings2 },
  { id: "usage", label: "Usage", icon: ChartColumn },
  { id: "history", label: "History", icon: History },
];

export function pageLabel(page: string): string | undefined {
  return (navItems.find((item) => item.id === page) ?? otherPages.find((item) => item.id === page))?.label;
}
