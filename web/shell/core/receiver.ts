// The page's receiving end for the shell's messages
// (`window.__QUORVANE_IPC__.deliver`), put in place by the entry script as
// the document loads. The front end itself starts a frame later (after the
// first paint): whatever the shell sends in between waits for it, in order,
// rather than reaching no one.

export interface ReceivingWindow {
  __QUORVANE_SHELL__?: unknown;
  __QUORVANE_IPC__?: { deliver(message: unknown): void };
}

let receive: ((message: unknown) => void) | undefined;
const waiting: unknown[] = [];

/** Installs the receiving end in the desktop shell's window, once. */
export function installReceiver(target: ReceivingWindow): void {
  if (!target.__QUORVANE_SHELL__ || target.__QUORVANE_IPC__) return;
  target.__QUORVANE_IPC__ = {
    deliver(message: unknown) {
      if (receive) receive(message);
      else waiting.push(message);
    },
  };
}

/** From now on every message goes to `receiver`, those that waited first. */
export function receiveWith(target: ReceivingWindow, receiver: (message: unknown) => void): void {
  installReceiver(target);
  receive = receiver;
  for (const message of waiting.splice(0)) receiver(message);
}
