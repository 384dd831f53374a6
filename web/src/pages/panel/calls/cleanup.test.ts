import { beforeEach, describe, expect, it } from "vitest";
import { answer, calls } from "../../../test/standin";
import { assignSpeakers, cleanSegments, cleanUpTranscript, forgetCleanupFailures, needsCleanup, type CallForCleanup } from "./cleanup";

const call: CallForCleanup = {
  id: "c1", startedAt: "2026-12-17T05:00:00.000Z", endedAt: "2026-12-17T05:02:00.000Z", hasRecording: true, cleaned: false,
  segments: [
    { speaker: "me", startMs: 0, endMs: 5000 },
    { speaker: "them", name: "Dana", startMs: 5000, endMs: 60_000 },
    { speaker: "me", startMs: 60_000, endMs: 120_000 },
  ],
};
const pieces = [{ path: "/data/Recordings/c1.0.m4a", startMs: 0 }, { path: "/data/Recordings/c1.1.m4a", startMs: 60_000 }];

beforeEach(() => forgetCleanupFailures());

describe("transcript clean-up", () => {
  it("replaces the transcript when every piece answered", async () => {
    answer("call_audio", pieces);
    answer("transcribe_piece", ({ path }: Record<string, unknown>) =>
      path === pieces[0].path
        ? { lines: [{ start: 0, speaker: "A", text: " Hi " }, { start: 5, speaker: "B", text: "Hello there" }] }
        : { lines: [{ start: 0, speaker: "A", text: "Let's start" }] });
    answer("call_transcript_replace", true);
    expect(await cleanUpTranscript(call)).toBe(true);
    const replaced = calls.find((c) => c.name === "call_transcript_replace")!.args.segments;
    expect(replaced).toEqual([
      { speaker: "me", text: "Hi", startMs: 0, endMs: 5000 },
      { speaker: "them", name: "Dana", text: "Hello there", startMs: 5000, endMs: 60_000 },
      { speaker: "me", text: "Let's start", startMs: 60_000, endMs: 120_000 },
    ]);
  });

  it.each<[string, unknown]>([
    ["an error text instead of lines", { error: "model overloaded" }],
    ["lines that are not a list", { lines: "oops" }],
    ["a line without text", { lines: [{ start: 0, speaker: "A" }] }],
    ["nothing", null],
  ])("keeps the live transcript when one piece answers %s", async (_, bad) => {
    answer("call_audio", pieces);
    answer("transcribe_piece", ({ path }: Record<string, unknown>) => (path === pieces[1].path ? bad : { lines: [{ start: 0, speaker: "A", text: "Hi" }] }));
    answer("call_transcript_replace", true);
    expect(await cleanUpTranscript(call)).toBe(false);
    expect(calls.map((c) => c.name)).not.toContain("call_transcript_replace");
    expect(needsCleanup(call)).toBe(false); // not tried again while the page lives
  });

  it("fails on a piece whose transcription fails, and joins a running clean-up", async () => {
    answer("call_audio", pieces);
    answer("transcribe_piece", () => { throw new Error("Not a recording piece."); });
    const [a, b] = [cleanUpTranscript(call), cleanUpTranscript(call)];
    expect(await a).toBe(false);
    expect(await b).toBe(false);
    expect(calls.filter((c) => c.name === "call_audio")).toHaveLength(1);
  });
});

describe("speaker assignment", () => {
  it("gives me to the label that overlaps my segments most; a second one becomes the other side", () => {
    const live = [{ speaker: "me", startMs: 0, endMs: 10_000 }, { speaker: "them", name: "Dana", startMs: 10_000, endMs: 12_000 }];
    const out = assignSpeakers(
      [{ start: 0, speaker: "A", text: "a" }, { start: 8, speaker: "B", text: "b" }], live, 12_000);
    expect(out.map((s) => [s.speaker, s.name])).toEqual([["me", undefined], ["them", "Dana"]]);
  });

  it("leaves a name off when it covers under a quarter of the other side", () => {
    const live = [{ speaker: "them", startMs: 0, endMs: 9000 }, { speaker: "them", name: "Dana", startMs: 9000, endMs: 10_000 }];
    expect(assignSpeakers([{ start: 0, speaker: "A", text: "x" }], live, 10_000)[0]).toEqual({ speaker: "them", text: "x", startMs: 0, endMs: 10_000 });
  });

  it("stretches short lines to 500 ms and keeps lines up to 2 s past the call's end", () => {
    const out = cleanSegments([{ startMs: 0, lines: [{ start: 1, speaker: "A", text: "a" }, { start: 1.2, speaker: "A", text: "b" }, { start: 11.5, speaker: "A", text: "c" }, { start: 12.5, speaker: "A", text: "d" }] }], [], 10_000);
    expect(out.map((s) => [s.text, s.startMs, s.endMs])).toEqual([["a", 1000, 1500], ["b", 1200, 11_500], ["c", 11_500, 12_000]]);
  });
});
