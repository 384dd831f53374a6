// The quick-ask page's scripted application and service answers, shared by its page-test files.
import { openPage, type OpenOptions, type PageServer } from "./harness";
import { at, event, task } from "./fixtures";
import type { Browser } from "playwright-core";

export const day = () => [
  event("commit", at("09:00"), "fix the parser", "atlas"),
  event("note", at("09:30"), "lunch", null),
  event("call_end", at("09:40"), "call ended", null),
];
export const commands = (extra: OpenOptions["commands"] = {}): OpenOptions["commands"] => ({
  timeline: day(),
  promises: [task("p1", "send the deck", { project: "atlas" })],
  scan: [],
  source_projects: [{ path: "/src/atlas", name: "atlas" }],
  calls_list: [],
  field_height: () => 420,
  field_toggle: null,
  promise_add: true,
  ...extra,
});
export const openField = (env: { browser: Browser; server: PageServer }, opts: OpenOptions = {}) =>
  openPage(env.browser, env.server, "field.html", { viewport: { width: 640, height: 480 }, ...opts, commands: commands(opts.commands) });

export const answerTurn = (sentences: unknown[], topic = "What you owe") => ({
  json: { content: { role: "model", parts: [{ functionCall: { name: "answer" } }] }, model: "m", answer: { topic, sentences, sure: true } },
});
