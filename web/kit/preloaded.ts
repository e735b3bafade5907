// A piece of a page in its own chunk that renders at once once its chunk is
// in. A plain `lazy` suspends on its first render even when the chunk was
// loaded ahead, and a boundary that has shown its fallback is revealed no
// sooner than 300 ms after, so loading ahead alone still left the page a
// third of a second behind.

import { createElement, lazy, useState, type ComponentType } from "react";

export interface Preloaded<P> {
  /** Starts loading the chunk (once); settles when it is in. */
  load(): Promise<unknown>;
  Component: ComponentType<P>;
}

export function preloaded<P extends object>(load: () => Promise<{ default: ComponentType<P> }>): Preloaded<P> {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<{ default: ComponentType<P> }> | undefined;
  const start = () =>
    (loading ??= load().then((module) => {
      loaded = module.default;
      return module;
    }));
  const Lazy = lazy(start);
  function Component(props: P) {
    // Chosen once for each mount, so the piece is never mounted again when
    // its chunk arrives.
    const [type] = useState<ComponentType<P>>(() => loaded ?? Lazy);
    return createElement(type, props);
  }
  return { load: start, Component };
}
