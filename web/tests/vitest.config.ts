// The browser tests of the built pages (npm run test:pages).
import { defineConfig } from "vitest/config";
import { resolve } from "node:path";

export default defineConfig({
  root: resolve(__dirname, ".."),
  test: {
    include: ["tests/**/*.page.ts"],
    environment: "node",
    globalSetup: ["tests/build-pages.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
