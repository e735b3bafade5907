// Benchmarks of the front end's pure modules, run from web/:
//   npx vitest bench --run --config ../bench/web/vitest.config.mjs
// The config imports nothing, so that it resolves from outside web/.
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const web = fileURLToPath(new URL("../../web/", import.meta.url));

export default {
  root: web,
  // Component benchmarks sit outside web/; their React and its query client
  // must be the page's.
  resolve: { dedupe: ["react", "react-dom", "@tanstack/react-query"] },
  server: { fs: { allow: [web, here, fileURLToPath(new URL("../../config/", import.meta.url))] } },
  test: {
    environment: "node",
    globals: true,
    include: [],
    benchmark: { include: [`${here}**/*.bench.ts`] },
  },
};
