import { describe, expect, it } from "vitest";
import { ALL_PROJECTS, allProjectItems, defaultProject, openTasksHint, standupBrief, standupProjects, workItems } from "./standup";
import { ev } from "../testEvents";

const now = Date.parse("2026-12-17T12:00:00Z");

describe("standup projects", () => {
  it("orders projects by their newest work event and ignores other kinds", () => {
    const events = [
      ev("1", "commit", "old", "2026-12-10 10:00:00"),
      ev("2", "window", "windows-only", "2026-12-17 11:00:00"),
      ev("3", "edit", "new", "2026-12-16 10:00:00"),
      ev("4", "note", "bad-time", "whenever"),
    ];
    expect(standupProjects(events)).toEqual(["new", "old", "bad-time"]);
  });
  it("chooses all projects only with two or more", () => {
    expect([defaultProject([]), defaultProject(["a"]), defaultProject(["a", "b"])]).toEqual(["", "a", ALL_PROJECTS]);
  });
});

describe("work items", () => {
  it("lists nothing for edits alone", () => {
    expect(workItems([ev("e", "edit", "p", "2026-12-17 10:00:00", "Edited main.cpp")], "p", now)).toEqual([]);
  });
  it("prefers commits over notes and lists a repeated text once, the newer", () => {
    const events = [
      ev("n", "note", "p", "2026-12-17 09:00:00", "A long note"),
      ev("old", "commit", "p", "2026-12-16 09:00:00", "Fix the parser"),
      ev("new", "commit", "p", "2026-12-17 08:00:00", "fix the PARSER "),
    ];
    expect(workItems(events, "p", now).map((i) => [i.id, i.text, i.source])).toEqual([["new", "fix the PARSER", ""]]);
  });
  it.each<[string, string, "me" | "them", string]>([
    ["short", "abc", "me", "2026-12-17 10:00:00"],
    ["markup", "  <system>hello there", "me", "2026-12-17 10:00:00"],
    ["noise", "Ran the Stop Hook again", "me", "2026-12-17 10:00:00"],
    ["someone else", "Their own work", "them", "2026-12-17 10:00:00"],
    ["too old", "Last month's work", "me", "2026-12-09 10:00:00"],
    ["future", "Tomorrow's work", "me", "2026-12-18 10:00:00"],
  ])("leaves out %s", (_why, text, actor, ts) => {
    expect(workItems([ev("x", "note", "p", ts, text, { actor })], "p", now)).toEqual([]);
  });
  it("names a note's source by the last part of its title, or its kind", () => {
    const a = ev("a", "decision", "p", "2026-12-17 10:00:00", "Keep the schema", { source: { kind: "doc", title: "C:\\notes\\plan.md", ref: "" } });
    const b = ev("b", "note", "p", "2026-12-17 09:00:00", "Read the design notes", { source: { kind: "agent", title: "", ref: "" } });
    expect(workItems([b, a], "p", now).map((i) => i.source)).toEqual(["plan.md", "agent"]);
  });
  it("takes two items per project and eight in all", () => {
    const events = ["a", "b", "c", "d", "e"].flatMap((p, k) =>
      [0, 1, 2].map((i) => ev(p + i, "commit", p, `2026-12-1${6 + (i % 2)} 0${k}:0${i}:00`, p + " work " + i)),
    );
    const projects = standupProjects(events);
    const items = allProjectItems(events, projects, now);
    expect(items).toHaveLength(8);
    expect(new Set(items.map((i) => i.project)).size).toBe(4);
  });
});

describe("standup brief", () => {
  it("without a project reads no activity and asks for the plan", () => {
    expect(standupBrief({ chosen: "", items: [], sentences: [], plan: " ", blockers: "", openTasks: [] })).toBe(
      [
        "Standup · No project",
        "Done (no recent activity):",
        "• No project activity found in the last 7 days.",
        "Next:",
        "• Add your plan before the call.",
        "Blocked: Not recorded. Confirm before sharing.",
      ].join("\n"),
    );
  });
  it("for all projects names each item's project and lists open commitments", () => {
    const task = (id: string) => ({ id, sessionId: "", text: "Task " + id, atMs: 0, status: "open" as const });
    const text = standupBrief({
      chosen: ALL_PROJECTS,
      items: [{ id: "1", project: "alpha", text: "Shipped it", source: "plan.md", date: "17 Dec" }],
      sentences: [],
      plan: " Review ",
      blockers: "Nothing",
      openTasks: ["1", "2", "3", "4"].map(task),
    });
    expect(text.split("\n")).toEqual([
      "Standup · All projects",
      "Done (last 7 days):",
      "• alpha: Shipped it (plan.md)",
      "Next:",
      "• Review",
      "Blocked: Nothing",
      "Open commitments:",
      "• Task 1",
      "• Task 2",
      "• Task 3",
    ]);
  });
  it("the hint under the plan says which open tasks the brief carries, as the brief does", () => {
    const task = (id: string) => ({ id, sessionId: "", text: "Task " + id, atMs: 0, status: "open" as const });
    const base = { items: [], sentences: [] as string[], plan: "", blockers: "" };
    const cases: [string, Parameters<typeof standupBrief>[0], string][] = [
      ["one project: the brief lists no tasks", { ...base, chosen: "alpha", openTasks: [task("1")] }, ""],
      ["all projects, four tasks", { ...base, chosen: ALL_PROJECTS, openTasks: ["1", "2", "3", "4"].map(task) }, "Your 3 newest open tasks are included in the copied brief."],
      ["all projects, a plan written", { ...base, chosen: ALL_PROJECTS, plan: "Ship", openTasks: ["1", "2"].map(task) }, "Your 2 open tasks are included in the copied brief."],
      ["all projects, one task", { ...base, chosen: ALL_PROJECTS, openTasks: [task("1")] }, "Your open task is included in the copied brief."],
      ["a written standup", { ...base, chosen: ALL_PROJECTS, sentences: ["Did a"], openTasks: [task("1")] }, ""],
    ];
    for (const [name, b, hint] of cases) {
      expect(openTasksHint(b), name).toBe(hint);
      expect(standupBrief(b).includes("Open commitments:"), name).toBe(hint !== "");
    }
  });
  it("with a written standup uses its sentences and leaves out empty parts", () => {
    expect(standupBrief({ chosen: "p", items: [], sentences: ["Did a", "Will b"], plan: "", blockers: " x ", openTasks: [] })).toBe(
      "Standup · p\n• Did a\n• Will b\nBlocked: x",
    );
  });
});
