import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build is embedded in the executable and served from our own scheme,
// so every reference stays relative and nothing is fetched from elsewhere.
export default defineConfig({
  base: "./",
  plugins: [react()],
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
    // machine one can take several seconds without anything being wrong.
    testTimeout: 20_000,
  },
});
