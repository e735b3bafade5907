// The relay's end in the page's own world (see webview.cpp): the page's
// `window.webkit.messageHandlers.quorvane.postMessage`.
//
// When the page helper offered its post, every text goes through it: a
// small one inside a message of the helper's to the view, a large one as a
// sealed memory file rather than the handler's copies. One road keeps the
// texts in their order, and no text crosses into another world on the way.
//
// Without the helper, the two ends of the relay talk through events of the
// top window, which both worlds share; only texts cross between worlds. Each
// post is taken synchronously (the world's end answers with a ticket while
// the event is being dispatched), and its outcome comes back later under
// that ticket.
(() => {
  const helper = typeof window.__QUORVANE_HELPER__ === "function" ? window.__QUORVANE_HELPER__ : null;
  delete window.__QUORVANE_HELPER__;
  const waiting = new Map();
  let taken = null;
  const relay = (text) => {
    taken = null;
    window.dispatchEvent(new CustomEvent("quorvane-shell:post", { detail: text }));
    const ticket = taken;
    taken = null;
    if (typeof ticket !== "string") return Promise.reject(new Error("the shell's message handler is not available"));
    return new Promise((resolve) => waiting.set(ticket, resolve));
  };
  if (helper) {
    // The world's end takes no text from here on (see world_end.js).
    const say = () => window.dispatchEvent(new CustomEvent("quorvane-shell:helper"));
    window.addEventListener("quorvane-shell:world", say);
    say();
  } else {
    window.addEventListener("quorvane-shell:taken", (event) => { taken = event.detail; });
    window.addEventListener("quorvane-shell:outcome", (event) => {
      let outcome;
      try {
        outcome = JSON.parse(event.detail);
      } catch (_) {
        return;
      }
      const settle = waiting.get(outcome.ticket);
      if (!settle) return;
      waiting.delete(outcome.ticket);
      settle(outcome.refusal);
    });
  }
  const postMessage = helper ?? relay;
  const handlers = Object.freeze({ quorvane: Object.freeze({ postMessage }) });
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: handlers }), enumerable: false });
})();
