// The registry of the open cloud workspace. This build has no cloud
// workspace yet: opening one is refused, and there is never anything to
// close, wipe, cancel or report.

import type { CloudRegistry } from "../core/types";

export const NOT_AVAILABLE = "This feature is not available in this build yet.";

export const cloudRegistry: CloudRegistry = {
  open: () => Promise.reject(new Error(NOT_AVAILABLE)),
  close: () => Promise.resolve(),
  wipe: () => Promise.resolve(),
  cancel: () => {},
  subscribe: () => () => {},
};
