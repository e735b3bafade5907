// The front end, started by the entry (main.tsx) once the document's first
// frame is on screen; its first render replaces that frame.
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { pauseAgent, resumeAgent, sendMessage } from "../agent/send";
import { watchStopRequests } from "../agent/stop";
import { cloudRegistry } from "../cloud/registry";
import { inDesktopShell } from "../core/bridge";
import { isApplePlatform } from "../core/platform";
import { connectCloudRegistry } from "../core/cloud";
import { AppStore } from "../core/store";
import { queryClient } from "../kit/query";
import { AppShell } from "./AppShell";

if (isApplePlatform && inDesktopShell) document.documentElement.setAttribute("data-platform", "macos");

// The areas hand the core what it cannot import: the cloud workspace's
// registry, and the stop of everything listening to the store.
connectCloudRegistry(cloudRegistry);
watchStopRequests();
// The conversation and agents pages reach the task flow through the store.
AppStore.getState().registerTaskFlow({
  sendMessage: (text, kind, retryIndex, takeTypedAhead) => sendMessage(text, kind, retryIndex, takeTypedAhead),
  pauseAgent: () => pauseAgent(),
  resumeAgent: () => resumeAgent(),
});

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <AppShell />
      </QueryClientProvider>
    </StrictMode>,
  );
}
