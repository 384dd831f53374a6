// Global set-up of the browser tests: the built pages. KORVEL_WEB_DIST names a build
// that exists (the CMake build's web-dist); otherwise the pages are built into a temp folder.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { TestProject } from "vitest/node";
import { build } from "vite";

declare module "vitest" {
  export interface ProvidedContext {
    webDist: string;
  }
}

export default async function setup(project: TestProject) {
  const given = process.env.KORVEL_WEB_DIST;
  if (given) {
    project.provide("webDist", given);
    return;
  }
  const out = mkdtempSync(join(tmpdir(), "korvel-pages-"));
  const root = resolve(__dirname, "..");
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "warn", build: { outDir: out, emptyOutDir: true } });
  project.provide("webDist", out);
  return () => rmSync(out, { recursive: true, force: true });
}
