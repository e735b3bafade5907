// The page's receiving end for the shell's messages
// (`window.__QUORVANE_IPC__.deliver`), put in place by the entry script as
// the document loads. The front end itself starts a little later (after the
// first paint): whatever the shell sends in between waits for it, in order,
// rather than reaching no one. What it waits in is kept on the window, so
// every copy of this module a window may load hands messages to the same
// place.

interface Receiving {
  receive?: (message: unknown) => void;
  waiting: unknown[];
}

export interface ReceivingWindow {
  __QUORVANE_SHELL__?: unknown;
  __QUORVANE_IPC__?: { deliver(message: unknown): void };
  __QUORVANE_RECEIVING__?: Receiving;
}

/** Installs the receiving end in the desktop shell's window, once. */
export function installReceiver(target: ReceivingWindow): void {
  if (!target.__QUORVANE_SHELL__ || target.__QUORVANE_RECEIVING__) return;
  const receiving: Receiving = { waiting: [] };
  target.__QUORVANE_RECEIVING__ = receiving;
  target.__QUORVANE_IPC__ ??= {
    deliver(message: unknown) {
      if (receiving.receive) receiving.receive(message);
      else receiving.waiting.push(message);
    },
  };
}

/** From now on every message goes to `receiver`, those that waited first. */
export function receiveWith(target: ReceivingWindow, receiver: (message: unknown) => void): void {
  installReceiver(target);
  const receiving = target.__QUORVANE_RECEIVING__;
  if (!receiving) return;
  receiving.receive = receiver;
  for (const message of receiving.waiting.splice(0)) receiver(message);
}
