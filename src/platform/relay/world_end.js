// The relay's end in the shell's own script world (see webview.cpp), the one
// world that has the message handler: it takes each text the page's end
// dispatches, answers with a ticket at once, and the outcome later.
(() => {
  const handler = window.webkit.messageHandlers.quorvane;
  let next = 0;
  const tell = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  window.addEventListener("quorvane-shell:post", (event) => {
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
  });
})();
