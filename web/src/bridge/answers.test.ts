// The declared answer shapes (commands.gen.ts, from the command table) against answers the
// application really gave: each parses, and keeps every key the application sent.
import { describe, expect, test } from "vitest";
import type { z } from "zod";
import { answerShapes } from "./commands.gen";
import { recordedAnswers } from "../test/recordedAnswers";

const shapes = answerShapes as Record<string, z.ZodType>;

// What a page reads of each command's answer: the commands whose answers the pages read
// and that must therefore have a shape.
const READ_BY_A_PAGE = [
  "account", "add_project", "api_token", "api_url", "ask_sources", "auth_status", "call_audio", "call_detail",
  "call_language", "call_summary_get", "call_transcript_replace", "calls_list", "capture_ask", "capture_choose",
  "capture_counts", "capture_permissions", "capture_source", "capture_start", "capture_watch_available",
  "crash_reports_setting", "delete_call", "field_height", "grep_sources", "identity_summary", "index_jobs",
  "notes_access", "panel_snapshot", "promise_add", "promise_dismiss", "promise_done", "promises", "read_source",
  "refresh_source", "remove_source", "rename_source", "scan", "search_sessions", "session_connected",
  "set_call_language", "set_crash_reports", "set_voice", "set_voice_name", "source_projects", "sources_list", "stats",
  "timeline", "timeline_query", "transcribe_piece", "voice_name", "voice_setting",
];

// Keys of the service's own answer that transcribe_piece relays and no page reads.
const RELAYED_EXTRAS: Record<string, string[]> = { transcribe_piece: ["z"] };

function without(value: unknown, keys: string[] = []): unknown {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return value;
  return Object.fromEntries(Object.entries(value).filter(([k]) => !keys.includes(k)));
}

describe("answer shapes", () => {
  test("every command whose answer a page reads declares its shape", () => {
    expect(READ_BY_A_PAGE.filter((name) => !(name in shapes))).toEqual([]);
  });

  test.each(Object.keys(recordedAnswers))("the application's answer to %s parses whole", (key) => {
    const name = key.replace(/_partial$/, "");
    const shape = shapes[name];
    expect(shape, name + " has no declared shape").toBeDefined();
    const r = shape.safeParse(recordedAnswers[key]);
    expect(r.success, r.success ? "" : JSON.stringify(r.error.issues)).toBe(true);
    expect(r.data).toEqual(without(recordedAnswers[key], RELAYED_EXTRAS[name]));
  });

  test("every declared shape has a recorded answer", () => {
    expect(Object.keys(shapes).filter((name) => !(name in recordedAnswers))).toEqual([]);
  });

  test.each([
    ["call_detail", { ...(recordedAnswers.call_detail as object), segments: "none" }],
    ["capture_permissions", { microphone: "maybe", screen: "granted", needs_relaunch: false }],
    ["capture_counts", [1, 2, 3]],
    ["identity_summary", { emails: "ana@example.com", logins: [] }],
    ["grep_sources", { hits: [] }],
    ["transcribe_piece", { text: "hi" }],
  ])("an answer of another form to %s is refused", (name, value) => {
    expect(shapes[name].safeParse(value).success).toBe(false);
  });
});
