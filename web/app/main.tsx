// The front end's entry. The typefaces, tokens and base rules load first:
// with them the document's own first frame (index.html) paints. Every other
// sheet is imported by the module that uses it, so a page's rules arrive
// with the page.
import "@fontsource/ibm-plex-sans/400.css";
import "@fontsource/ibm-plex-sans/500.css";
import "@fontsource/ibm-plex-sans/600.css";
import "@fontsource/ibm-plex-mono/400.css";
import "../kit/tokens.css";
import "../kit/base.css";
// The shell's own rules come before the kit's, the home page's after them.
import "./app.css";
import "../kit/kit.css";
import "./home.css";

import { installReceiver, type ReceivingWindow } from "../core/receiver";

// The shell's messages are taken from the start; the front end itself is
// read once that frame is on screen (read at once, its half a megabyte of
// script held the first paint back until it had run). A hidden window gets
// no animation frames: it starts at once, and a window that gets none for
// half a second starts then.
installReceiver(window as unknown as ReceivingWindow);
let started = false;
const start = () => {
  if (started) return;
  started = true;
  void import("./start");
};
if (document.visibilityState === "hidden") start();
requestAnimationFrame(() => setTimeout(start, 0));
setTimeout(start, 500);
