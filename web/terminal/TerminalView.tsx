// One shell's emulator in the page. The lazily loaded chunk's default export:
// it brings xterm.js, its fit add-on and the terminal's styles with it.

import "@xterm/xterm/css/xterm.css";
import "./terminal.css";
import { useEffect, useRef } from "react";
import { useAppStore } from "../kit/useApp";
import { attachTerminal, containerResized, detachTerminal } from "./registry";

export default function TerminalView({ id }: { id: string }) {
  const store = useAppStore();
  const container = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = container.current;
    if (!element) return;
    const entry = attachTerminal(id, element, store);
    const observer =
      typeof ResizeObserver === "undefined"
        ? undefined
        : new ResizeObserver(() => containerResized(entry, element.clientWidth));
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      detachTerminal(entry);
    };
  }, [id, store]);
  return <div ref={container} className="terminal-container" aria-label="Integrated terminal" />;
}
