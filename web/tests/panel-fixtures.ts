// Answers of the application for the panel's browser tests.
import type { Page } from "playwright-core";
import { at, event, task } from "./fixtures";

/** A promise the test settles when it chooses: a command answer held back. */
export function held<T = unknown>() {
  let settle!: (v: T) => void;
  let refuse!: (e: Error) => void;
  const promise = new Promise<T>((ok, fail) => {
    settle = ok;
    refuse = fail;
  });
  return { promise, settle, refuse };
}

/** The time text of `minutes` ago. */
export function ago(minutes: number): string {
  return new Date(Date.now() - minutes * 60_000).toISOString();
}

export const granted = { microphone: "granted", screen: "granted", needs_relaunch: false };
export const notAsked = { microphone: "not_asked", screen: "not_asked", needs_relaunch: false };

/** What a quiet, signed-out application answers the panel. */
export function quietApp(): Record<string, unknown> {
  return {
    reports_start: null,
    report_error: null,
    timeline: [],
    promises: [],
    stats: { events: 0, promises: 0, sources: 0 },
    panel_snapshot: { brief: null, recent: [], morning: [], owed: [] },
    capture_permissions: notAsked,
    index_jobs: [],
    sources_list: [],
    notes_access: "unused",
    voice_setting: false,
    voice_name: "female",
    call_language: "english",
    identity_summary: { emails: [], logins: [] },
    auth_status: { signedIn: false, email: null },
    crash_reports_setting: true,
    field_hotkey: null,
  };
}

/** A busy application: a signed-in user with sources, calls, tasks and a week of work. */
export function busyApp(): Record<string, unknown> {
  return {
    ...quietApp(),
    timeline: [
      event("commit", ago(26 * 60), "Parse the new config format", "atlas"),
      event("commit", ago(25 * 60), "Fix the retry loop", "atlas"),
      event("note", ago(180), "Decided to keep the old schema for now", "borealis", "notes/decisions.md"),
      event("edit", ago(95), "edited main.ts", "atlas", "/src/main.ts"),
      event("call_start", ago(40), "Call · atlas", "atlas"),
    ],
    promises: [
      task("p1", "Send Dana the migration plan", { project: "atlas", dueAt: at("09:00", -1) }),
      task("p2", "Review the onboarding copy"),
      task("p3", "Book the design review", { status: "done" }),
    ],
    stats: { events: 1234, promises: 2, sources: 2 },
    panel_snapshot: {
      brief: null, morning: [], owed: [],
      recent: [
        { id: "call-1", title: "Weekly sync with the platform team about the migration", when: ago(40), open: 2, told: null },
        { id: "call-2", title: "Customer check-in", when: ago(30 * 60), open: 0, told: ago(30 * 60 - 1) },
      ],
    },
    capture_permissions: granted,
    sources_list: [
      { id: "/home/ana/code/atlas", title: "atlas", detail: "~/code/atlas", status: "212 commits, 4 notes", parent: null },
      { id: "/home/ana/code/atlas/vendor/fastjson", title: "fastjson", detail: "~/code/atlas/vendor/fastjson", status: "40 commits", parent: "/home/ana/code/atlas" },
      { id: "/home/ana/Documents/borealis-notes-export-2026", title: "borealis", detail: "~/Documents/borealis-notes-export-2026/handbook", status: "31 notes", parent: null },
    ],
    voice_setting: true,
    identity_summary: { emails: ["ana@example.com", "ana@users.noreply.example.com"], logins: ["ana-dev"] },
    auth_status: { signedIn: true, email: "ana@example.com" },
    account: { email: "ana@example.com" },
  };
}

export function job(path: string, stage: string, change: Record<string, unknown> = {}) {
  const project = path.split("/").pop() ?? path;
  return { path, stage, project, done: 0, total: 0, files: 0, commits: 0, notes: 0, error: null, ...change };
}

/** Marks the page as onboarded before its scripts run. */
export async function onboarded(page: Page, more: Record<string, string> = {}): Promise<void> {
  await page.evaluate((m) => {
    localStorage.setItem("korvel.onboarded", "1");
    for (const [k, v] of Object.entries(m)) localStorage.setItem(k, v);
  }, more);
  await page.reload();
}

export function storage(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k) ?? ""])));
}
