// The status bar: the free-only lock, the workspace (or the cloud
// workspace's branch and staged count) and, while a task runs, "Working"
// with the stop of everything.

import { Cloud, GitBranch, LockKeyhole, Square } from "lucide-react";
import { stopAll } from "../agent/stop";
import { workspaceLabel } from "../core/platform";
import { isCloudWorkspace } from "../core/state";
import { useAppPick, useAppStore } from "../kit/useApp";
import { runAction } from "./actions";

export function StatusBar() {
  const store = useAppStore();
  const { settings, cloud, workspace, busy } = useAppPick("settings", "cloud", "workspace", "busy");
  const inCloud = cloud !== undefined && isCloudWorkspace(workspace);
  return (
    <footer className="statusbar">
      <div>
        <LockKeyhole size={11} />
        <button type="button" onClick={() => runAction("settings", store)}>
          {settings.freeOnly ? "Free-only lock enabled" : "Model catalog unlocked"}
        </button>
        <span className="status-divider" />
        {inCloud ? (
          <>
            <Cloud size={11} />
            <span>
              Cloud · {cloud.repo} · {cloud.branch} · {cloud.staged.length} staged
            </span>
          </>
        ) : workspace ? (
          <>
            <GitBranch size={11} />
            <span>{workspaceLabel(workspace)}</span>
          </>
        ) : (
          <span>No project open</span>
        )}
      </div>
      <div>
        {busy ? (
          <>
            <span className="running-dot" />
            <span>Working</span>
            <button type="button" onClick={() => stopAll(store)}>
              <Square size={9} />
              Stop
            </button>
          </>
        ) : (
          <span>On your computer</span>
        )}
      </div>
    </footer>
  );
}
