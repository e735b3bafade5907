// The front end, started by the entry (main.tsx) once the document's first
// frame is on screen; its first render replaces that frame.
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { watchStopRequests } from "../agent/stop";
import { cloudRegistry } from "../cloud/registry";
import { inDesktopShell } from "../core/bridge";
import { isApplePlatform } from "../core/platform";
import { connectCloudRegistry } from "../core/cloud";
import { queryClient } from "../kit/query";
import { AppShell } from "./AppShell";
import { appStore } from "./store";

if (isApplePlatform && inDesktopShell) document.documentElement.setAttribute("data-platform", "macos");

// The areas hand the core what it cannot import: the cloud workspace's
// registry, and the stop of everything listening to the store.
connectCloudRegistry(cloudRegistry);
watchStopRequests(appStore);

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
