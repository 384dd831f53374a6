// Lint for the pages: typescript-eslint's recommended rules and the rules of hooks.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["node_modules/**", "dist/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  // Onboarding and Settings each stand on the shared blocks, never on each other; the blocks stand on neither.
  ...[
    ["src/pages/panel/settings/**", ["onboarding"]],
    ["src/pages/panel/onboarding/**", ["settings"]],
    ["src/pages/panel/blocks/**", ["onboarding", "settings"]],
  ].map(([files, banned]) => ({
    files: [files],
    rules: {
      "no-restricted-imports": ["error", {
        patterns: banned.map((folder) => ({
          group: [`**/${folder}`, `**/${folder}/**`],
          message: "Shared pieces of onboarding and Settings live in pages/panel/blocks/.",
        })),
      }],
    },
  })),
  {
    // Tests poke at loosely shaped fakes and page internals; the boundary rule is for the pages themselves.
    files: ["**/*.test.{ts,tsx}", "tests/**/*.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
);
