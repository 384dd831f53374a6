// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { activityGroups, groupTitle, relativeAge } from "./activity";
import { ev } from "../testEvents";

describe("relative age", () => {
  const now = Date.parse("2026-12-17T12:00:00Z");
  it.each([
    ["2026-12-17 11:30:00", "30m"],
    ["2026-12-17T11:30:00Z", "30m"],
    ["2026-12-17T12:01:00Z", "now"],
    ["2026-12-17 11:59:40", "now"],
    ["2026-12-17 09:10:00", "3h"],
    ["2026-12-14 12:00:00", "3d"],
    ["yesterday", ""],
  ])("%s reads %s", (ts, age) => {
    expect(relativeAge(ts, now)).toBe(age);
  });
});

describe("activity groups", () => {
  it("puts a newest note before ten commits of another project", () => {
    const events = [
      ...Array.from({ length: 10 }, (_, i) => ev("c" + i, "commit", "alpha", "2026-12-17 10:0" + (i % 10) + ":00")),
      ev("n", "note", "beta", "2026-12-17 11:00:00", "Wrote the plan"),
    ];
    const groups = activityGroups(events);
    expect(groups.map((g) => [g.key, g.n, groupTitle(g)])).toEqual([
      ["n", 1, "Wrote the plan"],
      ["c9", 10, "10 commits"],
    ]);
  });

  it("keeps only the six newest runs and treats null projects as equal", () => {
    const events = Array.from({ length: 7 }, (_, i) => ev("e" + i, i % 2 ? "edit" : "commit", null, "2026-12-17 10:00:00"));
    expect(activityGroups(events).map((g) => g.key)).toEqual(["e6", "e5", "e4", "e3", "e2", "e1"]);
  });

  it("counts a run of any kind in words, never the kind's own name", () => {
    const kinds = ["question", "claim", "promise", "answer", "ask", "commit", "edit", "open", "window", "call_start", "call_end", "note", "decision", "meeting"];
    const titles = kinds.map((kind) => groupTitle({ key: "x", kind, project: null, text: "t", ts: "", n: 2 }));
    expect(titles).toEqual([
      "2 questions", "2 claims", "2 promises", "2 answers", "2 questions asked", "2 commits", "2 edits", "2 files opened",
      "2 window titles", "2 calls started", "2 calls ended", "2 notes", "2 decisions", "2 meetings",
    ]);
    for (const t of titles) expect(t).not.toMatch(/_/);
  });

  it("titles a single call start", () => {
    expect(groupTitle({ key: "x", kind: "call_start", project: null, text: "Call", ts: "", n: 1 })).toBe("Started a call");
  });
});
