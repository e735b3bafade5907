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
import { AppStoreProvider } from "../kit/useApp";
import { AppShell } from "./AppShell";
import { createAppStore } from "./store";

if (isApplePlatform && inDesktopShell) document.documentElement.setAttribute("data-platform", "macos");

// The areas hand the core what it cannot import: the cloud workspace's
// registry. The one store of the page is made here and handed down: to the
// components through the provider, to the stop that listens to it as a
// parameter.
connectCloudRegistry(cloudRegistry);
const appStore = createAppStore();
watchStopRequests(appStore);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppStoreProvider store={appStore}>
        <QueryClientProvider client={queryClient}>
          <AppShell />
        </QueryClientProvider>
      </AppStoreProvider>
    </StrictMode>,
  );
}
