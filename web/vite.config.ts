import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { writeCommandTypes } from "./scripts/command-types.mjs";

// The page's typed view of the native interface is made from the declared
// table before anything is compiled (a build, a test run, the dev server).
function commandTypes(): Plugin {
  return {
    name: "quorvane-command-types",
    buildStart() {
      writeCommandTypes();
    },
  };
}

// The web view reads WOFF2, so the typefaces' WOFF fallbacks would only be
// packed into the executable, never loaded: their sources are left out.
function woff2Only(): Plugin {
  return {
    name: "quorvane-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!/@fontsource\/.*\.css$/.test(id)) return null;
      return { code: code.replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, ""), map: null };
    },
  };
}

// The first screen's text is set in these four faces (Latin letters). The
// page learns it needs them only once its script has drawn that screen, and
// its first paint then waits for them; asked for from the document's head,
// they arrive while the script still loads.
const firstScreenFaces = /^assets\/ibm-plex-(sans-latin-(400|500|600)|mono-latin-400)-normal-[^/]*\.woff2$/;

function preloadFirstScreenFaces(): Plugin {
  return {
    name: "quorvane-preload-faces",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const files = Object.keys(context.bundle ?? {}).filter((name) => firstScreenFaces.test(name)).sort();
        return files.map((file) => ({
          tag: "link",
          attrs: { rel: "preload", href: `./${file}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The build is embedded in the executable and served from our own scheme,
// so every reference stays relative and nothing is fetched from elsewhere.
export default defineConfig({
  base: "./",
  plugins: [commandTypes(), woff2Only(), preloadFirstScreenFaces(), react()],
  // The settings defaults are shared with the native side and live beside it.
  server: { fs: { allow: [".", "../config"] } },
  // The editor's workers are module workers served from our own scheme,
  // like every other script of the page.
  worker: { format: "es" },
  build: {
    outDir: process.env.QUORVANE_WEB_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 8192,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test-setup.ts"],
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    // The page tests render whole pages in jsdom; on a loaded two-core
    // machine one can take many seconds without anything being wrong, and a
    // test's own waits may take up to fifteen each.
    testTimeout: 60_000,
  },
});
