// The declared answer shapes (commands.gen.ts, from the command table) against the answers the
// application really gave: recordedAnswers.ts is recorded by running every command that declares a
// shape through the command table (the build target page_contract). Each parses, and keeps every key
// the application sent: a field renamed or left out by a command's writer fails here.
import { describe, expect, test } from "vitest";
import type { z } from "zod";
import { answerShapes } from "./commands.gen";
import { leftOut, recordedAnswers } from "../test/recordedAnswers";

const shapes = answerShapes as Record<string, z.ZodType>;

describe("answer shapes", () => {
  test.each(Object.keys(recordedAnswers))("the application's answer to %s parses whole", (key) => {
    const name = key.replace(/_partial$/, "");
    const shape = shapes[name];
    expect(shape, name + " has no declared shape").toBeDefined();
    const r = shape.safeParse(recordedAnswers[key]);
    expect(r.success, r.success ? "" : JSON.stringify(r.error.issues)).toBe(true);
    expect(r.data).toEqual(recordedAnswers[key]);
  });

  test("every declared shape has a recorded answer, or a reason it has none", () => {
    expect(Object.keys(shapes).filter((name) => !(name in recordedAnswers) && !(name in leftOut))).toEqual([]);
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

  // What the service sends for a piece keeps what the pages read; keys no page reads are dropped.
  test("a piece's transcript as the service sends it parses", () => {
    expect(shapes.transcribe_piece.safeParse({ lines: [{ start: 1.5, speaker: "A", text: "hi" }], z: 1 }).data).toEqual({
      lines: [{ start: 1.5, speaker: "A", text: "hi" }],
    });
  });
});
