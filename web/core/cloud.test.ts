import { fakeShell } from "./native-fake";
import type { CloudInfo, CloudRegistry } from "./types";

// The connection is made once per program, so each case loads the modules afresh.
async function freshStore() {
  vi.resetModules();
  const { connectCloudRegistry } = await import("./cloud");
  const { createAppStore } = await import("../app/store");
  return { connectCloudRegistry, store: createAppStore() };
}

function scriptedRegistry() {
  let report: ((info: CloudInfo | undefined) => void) | undefined;
  const info: CloudInfo = { repo: "ada/site", defaultBranch: "main", branch: "quorvane/task", base: "0123456789abcdef0123456789abcdef01234567", published: false, staged: [] };
  const registry: CloudRegistry = {
    open: vi.fn(async () => ({ workspace: "cloud://ada/site", info, handlers: {} })),
    close: vi.fn(async () => {}),
    wipe: vi.fn(async () => {}),
    cancel: vi.fn(),
    subscribe: (listener) => {
      report = listener;
      return () => {};
    },
  };
  return { registry, info, report: (value: CloudInfo | undefined) => report?.(value) };
}

beforeEach(() => fakeShell.reset());

test("before the cloud area connects its registry, opening a cloud workspace fails and nothing opens", async () => {
  const { store } = await freshStore();
  await expect(store.getState().openCloud("ada/site")).rejects.toThrow("The cloud registry is not connected.");
  const { workspace, cloud, opening } = store.getState();
  expect({ workspace, cloud, opening }).toEqual({ workspace: undefined, cloud: undefined, opening: false });
});

test("a store made before the connection opens through the connected registry and hears its reports", async () => {
  const { connectCloudRegistry, store } = await freshStore();
  const { registry, info, report } = scriptedRegistry();
  connectCloudRegistry(registry);
  await store.getState().openCloud("ada/site");
  expect(registry.open).toHaveBeenCalledWith("ada/site", expect.anything());
  expect(store.getState()).toMatchObject({ workspace: "cloud://ada/site", cloud: info });
  report({ ...info, staged: [{ path: "a.txt", status: "A", conflict: false }] });
  expect(store.getState().cloud?.staged).toHaveLength(1);
  report(undefined);
  expect(store.getState().workspace).toBeUndefined();
  expect(store.getState().cloud).toBeUndefined();
  expect(() => connectCloudRegistry(registry)).toThrow("The cloud registry is connected already.");
});
