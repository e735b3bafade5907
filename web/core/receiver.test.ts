import type { ReceivingWindow } from "./receiver";

// The module holds the one receiving end of a page: a fresh copy per case.
async function freshReceiver() {
  vi.resetModules();
  return import("./receiver");
}

test("what the shell sends before the front end starts waits for it, in order, and the rest goes straight on", async () => {
  const { installReceiver, receiveWith } = await freshReceiver();
  const page: ReceivingWindow = { __QUORVANE_SHELL__: true };
  installReceiver(page);
  page.__QUORVANE_IPC__?.deliver({ kind: "event", event: "a" });
  page.__QUORVANE_IPC__?.deliver({ kind: "event", event: "b" });

  const got: unknown[] = [];
  receiveWith(page, (message) => got.push(message));
  expect(got).toEqual([{ kind: "event", event: "a" }, { kind: "event", event: "b" }]);
  page.__QUORVANE_IPC__?.deliver({ kind: "event", event: "c" });
  expect(got).toHaveLength(3);
});

test("a receiving end put in front of it before the start keeps its place and still reaches the front end", async () => {
  const { installReceiver, receiveWith } = await freshReceiver();
  const page: ReceivingWindow = { __QUORVANE_SHELL__: true };
  installReceiver(page);
  const seen: unknown[] = [];
  const inner = page.__QUORVANE_IPC__;
  page.__QUORVANE_IPC__ = {
    deliver(message) {
      seen.push(message);
      inner?.deliver(message);
    },
  };
  const front = page.__QUORVANE_IPC__;
  page.__QUORVANE_IPC__.deliver(1);
  const got: unknown[] = [];
  receiveWith(page, (message) => got.push(message));
  page.__QUORVANE_IPC__.deliver(2);
  expect(page.__QUORVANE_IPC__).toBe(front);
  expect(seen).toEqual([1, 2]);
  expect(got).toEqual([1, 2]);
});

test("a second copy of the modules on the same window still gets every message", async () => {
  const first = await freshReceiver();
  const page: ReceivingWindow = { __QUORVANE_SHELL__: true };
  first.installReceiver(page);
  page.__QUORVANE_IPC__?.deliver("early");
  const old: unknown[] = [];
  first.receiveWith(page, (message) => old.push(message));

  const second = await freshReceiver();
  const got: unknown[] = [];
  second.receiveWith(page, (message) => got.push(message));
  page.__QUORVANE_IPC__?.deliver("late");
  expect(old).toEqual(["early"]);
  expect(got).toEqual(["late"]);
});

test("outside the desktop shell there is no receiving end until the front end's own", async () => {
  const { installReceiver, receiveWith } = await freshReceiver();
  const page: ReceivingWindow = {};
  installReceiver(page);
  expect(page.__QUORVANE_IPC__).toBeUndefined();
  receiveWith(page, () => {});
  expect(page.__QUORVANE_IPC__).toBeUndefined();
});
