import { describe, expect, it } from "vitest";
import { clipUtf8, duePart, openTasksByDue, utf8Length } from "./tasks";
import type { Task } from "../shared";

const task = (id: string, status: Task["status"], dueAt?: string): Task => ({ id, sessionId: "", text: id, atMs: 0, status, ...(dueAt ? { dueAt } : {}) });

describe("task order and due line", () => {
  const now = Date.parse("2026-12-17T12:00:00Z");
  it("puts overdue before next week and undated last, ties in store order", () => {
    const tasks = [task("u1", "open"), task("week", "open", "2026-12-24"), task("done", "done", "2026-01-01"), task("u2", "open"), task("late", "open", "2026-12-16")];
    expect(openTasksByDue(tasks).map((t) => t.id)).toEqual(["late", "week", "u1", "u2"]);
  });
  it.each([
    ["2026-12-16", /^Overdue /],
    ["2026-12-24", /^Due /],
    ["next week", /^Due next week$/],
  ])("%s reads %s", (due, line) => {
    expect(duePart(due, now, "en-GB")).toMatch(line);
  });
});

describe("task length is counted in UTF-8 bytes, as the application counts it", () => {
  it.each([
    ["a".repeat(2000), 2000],
    ["a".repeat(2001), 2000],
    ["é".repeat(1001), 2000],
    ["€".repeat(700), 1998],
    ["😀".repeat(501), 2000],
  ])("clips %#", (text, bytes) => {
    const clipped = clipUtf8(text);
    expect(utf8Length(clipped)).toBe(bytes);
    expect(text.startsWith(clipped)).toBe(true);
  });
  it("never cuts a character in half", () => {
    expect(clipUtf8("ab😀", 5)).toBe("ab");
  });
});
