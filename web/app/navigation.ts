// The workbench pages of the sidebar, in order, with their shortcut digits.

import { ChartColumn, FileCode2, History, Layers, MessageSquare, Settings2, Users, type LucideIcon } from "lucide-react";
import { Github } from "../kit/icons";
import type { PageId } from "../core/state";

export interface NavItem {
  id: PageId;
  label: string;
  icon: LucideIcon;
  key: string;
}

export const navItems: readonly NavItem[] = [
  { id: "workspace", label: "Workspace", icon: FileCode2, key: "1" },
  { id: "chat", label: "Chat", icon: MessageSquare, key: "2" },
  { id: "models", label: "Models", icon: Layers, key: "3" },
  { id: "agents", label: "Agent team", icon: Users, key: "4" },
  { id: "repositories", label: "Repositories", icon: Github, key: "5" },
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
