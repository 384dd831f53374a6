import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";

// Three pages, one per window: the panel, the day summary and the quick-ask panel.
// The output folder is given by the build (KORVEL_WEB_OUT) so the checkout stays clean.
export default defineConfig({
  root: __dirname,
  base: "./",
  plugins: [react()],
  build: {
    outDir: process.env.KORVEL_WEB_OUT ?? resolve(__dirname, "dist"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      // zod's sources carry comments Rollup cannot place; dropping them is harmless
      onwarn(warning, warn) {
        if (warning.code === "INVALID_ANNOTATION" && warning.id?.includes("node_modules")) return;
        warn(warning);
      },
      input: {
        index: resolve(__dirname, "index.html"),
        today: resolve(__dirname, "today.html"),
        field: resolve(__dirname, "field.html"),
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // the page modules need a window; the stand-in bridge is there before they load
    environment: "jsdom",
    setupFiles: ["src/test/standin.ts"],
    // a test's first import of a page module is transformed then; on a loaded machine that takes seconds
    testTimeout: 30_000,
  },
});
