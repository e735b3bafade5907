// The relay's end in the page's own world (see webview.cpp): the page's
// `window.webkit.messageHandlers.quorvane.postMessage`.
//
// The two ends of the relay talk through events of the top window, which
// both worlds share; only texts cross between worlds. Each post is taken
// synchronously (the world's end answers with a ticket while the event is
// being dispatched), and its outcome comes back later under that ticket.
//
// A large text goes through the page helper's post instead, when the helper
// offered one: a sealed memory file rather than the handler's copies. The
// two roads keep one order: a large text waits until the shell has taken
// the text before it, and every later text waits in turn while any text is
// still waiting.
(() => {
  const helper = typeof window.__QUORVANE_HELPER__ === "function" ? window.__QUORVANE_HELPER__ : null;
  delete window.__QUORVANE_HELPER__;
  const large = 1 << 20;
  const waiting = new Map();
  let taken = null;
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
  const relay = (text) => {
    taken = null;
    window.dispatchEvent(new CustomEvent("quorvane-shell:post", { detail: text }));
    const ticket = taken;
    taken = null;
    if (typeof ticket !== "string") return Promise.reject(new Error("the shell's message handler is not available"));
    return new Promise((resolve) => waiting.set(ticket, resolve));
  };
  // `last` settles once the shell has taken the latest post; `chained`
  // counts the posts still waiting in the chain. A small text goes straight
  // out only when none waits, so nothing overtakes a post in the chain.
  let last = Promise.resolve();
  let chained = 0;
  const postMessage = (text) => {
    const viaHelper = helper !== null && typeof text === "string" && text.length >= large;
    let posted;
    if (!viaHelper && chained === 0) {
      posted = relay(text);
      last = posted.then(() => {}, () => {});
      return posted;
    }
    chained += 1;
    posted = last.then(() => (viaHelper ? helper(text) : relay(text)));
    last = posted.then(() => { chained -= 1; }, () => { chained -= 1; });
    return posted;
  };
  const handlers = Object.freeze({ quorvane: Object.freeze({ postMessage }) });
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: handlers }), enumerable: false });
})();
