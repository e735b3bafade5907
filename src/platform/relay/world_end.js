// The relay's end in the shell's own script world (see webview.cpp), the one
// world that has the message handler: without the page helper, it takes
// each text the page's end dispatches, answers with a ticket at once, and
// the outcome later.
(() => {
  const handler = window.webkit.messageHandlers.quorvane;
  let next = 0;
  const tell = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  const take = (event) => {
    const ticket = String(++next);
    tell("quorvane-shell:taken", ticket);
    const settle = (refusal) => tell("quorvane-shell:outcome", JSON.stringify({ ticket, refusal }));
    let posted;
    try {
      posted = handler.postMessage(event.detail);
    } catch (error) {
      settle(String(error));
      return;
    }
    Promise.resolve(posted).then(
      (refusal) => settle(refusal === null || refusal === undefined ? null : String(refusal)),
      (error) => settle(String(error)));
  };
  window.addEventListener("quorvane-shell:post", take);
  // The page's end says so when the page helper carries its texts: from then
  // on this end takes none, so no text goes by a second road beside the
  // helper's. The two ends start before any of the page's scripts, in either
  // order: the page's end says it when it starts and again when this one
  // does.
  window.addEventListener("quorvane-shell:helper", () => window.removeEventListener("quorvane-shell:post", take),
                          { once: true });
  tell("quorvane-shell:world");
})();
