// The habits the type checker does not see: TypeScript's own lint rules and
// React's rules of hooks (stale closures, effects that miss what they read).
// Which floor may import which stays the layering check's job
// (tools/check_layers.py).
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";

export default defineConfig([
  { ignores: ["node_modules/**", "dist/**"] },
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    rules: {
      // A missing dependency is a stale closure waiting to happen: it fails.
      "react-hooks/exhaustive-deps": "error",
      // A name starting with an underscore is left unused on purpose.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
]);
