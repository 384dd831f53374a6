import { beforeEach, describe, expect, test, vi } from "vitest";
import { answer, calls } from "../test/standin";

// Each test gets a fresh page: the store keeps one snapshot and one load per page.
async function freshStore() {
  vi.resetModules();
  return import("./store");
}

const ev = (id: string, ts: string, extra: Record<string, unknown> = {}) => ({
  id, ts, kind: "note", project: "A", actor: "me", text: id, entities: [],
  source: { kind: "local", title: "t", ref: "r-" + id }, ...extra,
});
const local = (h: number, m: number, day = 0) => {
  const n = new Date();
  return new Date(n.getFullYear(), n.getMonth(), n.getDate() + day, h, m).toISOString();
};

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

describe("wire shapes", () => {
  test("invalid rows are dropped, valid ones kept, unknown keys removed", async () => {
    const { parseList, TimelineEvent, Task } = await import("./shapes");
    const rows = [
      ev("ok", "2026-01-01T10:00:00Z", { extra: 1 }),
      ev("bad-kind", "2026-01-01T10:00:00Z", { kind: "dance" }),
      ev("bad-entity", "2026-01-01T10:00:00Z", { entities: [{ kind: "planet", text: "x", ref: "x", start: 0, end: 1 }] }),
      ev("no-entities", "2026-01-01T10:00:00Z", { entities: undefined }),
      ev("null-session", "2026-01-01T10:00:00Z", { sessionId: null }),
      "not an object",
    ];
    const kept = parseList(TimelineEvent, rows);
    expect(kept.map((e) => e.id)).toEqual(["ok"]);
    expect("extra" in kept[0]).toBe(false);
    expect(parseList(TimelineEvent, null)).toEqual([]);
    const task = { id: "p", sessionId: "", text: "x", atMs: 1, status: "open" };
    expect(parseList(Task, [{ ...task, dueAt: null }, task, { ...task, status: "later" }])).toEqual([task]);
  });

  test("defaults fill absent fields; null is not absent", async () => {
    const { parseOne, AnswerCard, ScreenReading } = await import("./shapes");
    const card = { id: "a", sessionId: "", topic: "t", answer: "x", sources: [], confidence: "likely", status: "ready", createdAt: "now" };
    expect(parseOne(AnswerCard, card)?.sentences).toEqual([]);
    expect(parseOne(AnswerCard, { ...card, sentences: null })).toBeUndefined();
    const reading = { sessionId: "s", atMs: 1, viewId: null, confidence: "unsure", blockers: [], deltas: [] };
    expect(parseOne(ScreenReading, reading)).toMatchObject({ summary: "", speaking: null, suggestions: [], participants: [] });
    expect(parseOne(ScreenReading, { ...reading, viewId: undefined })).toBeUndefined();
  });
});

describe("timeline store", () => {
  test("one load per page: both commands, valid rows only, subscribers told once", async () => {
    const { ready, store } = await freshStore();
    answer("timeline", [ev("a", local(9, 0)), ev("bad", local(9, 1), { actor: "robot" })]);
    answer("promises", [{ id: "p", sessionId: "", text: "x", atMs: 0, status: "open" }]);
    const seen: unknown[] = [];
    store.subscribe(() => seen.push(store.get()));
    const first = ready();
    expect(ready()).toBe(first);
    await first;
    await ready();
    expect(calls.map((c) => c.name)).toEqual(["timeline", "promises"]);
    expect(calls[0].args).toEqual({ limit: 2000 });
    expect(seen).toHaveLength(1);
    expect(store.get().events.map((e) => e.id)).toEqual(["a"]);
    expect(store.get().promises).toHaveLength(1);
  });

  test("a failed load leaves an empty store; a failed refresh keeps the lists", async () => {
    const { ready, store } = await freshStore();
    await ready();
    expect(store.get()).toEqual({ events: [], promises: [] });
    answer("timeline", [ev("a", local(9, 0))]);
    await store.refreshTimeline();
    const before = store.get();
    answer("timeline", () => {
      throw new Error("locked");
    });
    await store.refreshTimeline();
    expect(store.get()).toBe(before);
  });

  test("addPromise: blank refused; shown at once; removed again when storing fails", async () => {
    const { store } = await freshStore();
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.get().promises.length));
    const task = { id: "p1", sessionId: "", text: "  ", atMs: 0, status: "open" as const };
    expect(await store.addPromise(task)).toBe(false);
    expect(seen).toEqual([]);
    answer("promise_add", () => {
      throw new Error("A task needs text under 2,000 characters");
    });
    expect(await store.addPromise({ ...task, text: "send deck" })).toBe(false);
    expect(seen).toEqual([1, 0]);
    answer("promise_add", true);
    // the time it was added goes along, so the task stays newest first when the list is read again
    expect(await store.addPromise({ ...task, text: "send deck", dueAt: "2026-12-18", atMs: 1_765_000_000_000 })).toBe(true);
    expect(calls.at(-1)?.args).toEqual({ id: "p1", text: "send deck", dueAt: "2026-12-18", atMs: 1_765_000_000_000 });
    expect(store.get().promises[0].id).toBe("p1");
  });

  test("task changes happen only when the application stored them", async () => {
    const { store, openPromises } = await freshStore();
    answer("promises", [
      { id: "p1", sessionId: "", text: "a", atMs: 0, status: "open" },
      { id: "p2", sessionId: "", text: "b", atMs: 0, status: "open" },
    ]);
    await store.refreshPromises();
    expect(await store.setPromiseDone("p1", true)).toBe(false); // promise_done not answered
    expect(openPromises().map((p) => p.id)).toEqual(["p1", "p2"]);
    answer("promise_done", true);
    answer("promise_dismiss", true);
    expect(await store.setPromiseDone("p1", true)).toBe(true);
    expect(await store.dismissPromise("p2")).toBe(true);
    expect(store.get().promises.map((p) => [p.id, p.status])).toEqual([["p1", "done"]]);
  });

  test("forgetToday: a failure keeps everything and carries the sentence; success drops only today", async () => {
    const { store } = await freshStore();
    answer("timeline", [ev("yesterday", local(23, 59, -1)), ev("today", local(0, 1)), ev("later", local(12, 0))]);
    await store.refreshTimeline();
    const before = store.get();
    answer("forget_today", () => {
      throw new Error("database is locked");
    });
    expect(await store.forgetToday()).toEqual({ ok: false, error: "database is locked" });
    expect(store.get()).toBe(before);
    answer("forget_today", null);
    const outcome = await store.forgetToday();
    expect(outcome.ok).toBe(true);
    expect(store.get().events.map((e) => e.id)).toEqual(["yesterday"]);
  });
});

describe("stretches and counts", () => {
  test.each([
    {
      name: "one project split by a gap over 20 minutes, then another project",
      events: [ev("1", local(10, 0)), ev("2", local(10, 15)), ev("3", local(10, 40)), ev("4", local(10, 41), { project: "B" })],
      want: [["A", "10:00", "10:15"], ["A", "10:40", "10:40"], ["B", "10:41", "10:41"]],
    },
    {
      name: "two events without a project five minutes apart form one stretch",
      events: [ev("1", local(9, 0), { project: null }), ev("2", local(9, 5), { project: null })],
      want: [[null, "09:00", "09:05"]],
    },
    {
      name: "exactly 20 minutes apart still joins",
      events: [ev("1", local(9, 0)), ev("2", local(9, 20))],
      want: [["A", "09:00", "09:20"]],
    },
  ])("$name", async ({ events, want }) => {
    const { sessions } = await import("./store");
    const { parseList, TimelineEvent } = await import("./shapes");
    const hm = (ts: string) => new Date(ts).toTimeString().slice(0, 5);
    expect(sessions(parseList(TimelineEvent, events)).map((s) => [s.key, hm(s.from), hm(s.to)])).toEqual(want);
  });

  test("kept counts distinct edited files once and never screenshots", async () => {
    const { kept } = await import("./store");
    const { parseList, TimelineEvent } = await import("./shapes");
    const events = parseList(TimelineEvent, [
      ev("1", local(9, 0), { kind: "edit", source: { kind: "local", title: "a", ref: "/a.ts" } }),
      ev("2", local(9, 1), { kind: "edit", source: { kind: "local", title: "a", ref: "/a.ts" } }),
      ev("3", local(9, 2), { kind: "edit", source: { kind: "local", title: "b", ref: "/b.ts" } }),
      ev("4", local(9, 3), { kind: "call_start" }),
      ev("5", local(9, 4), { kind: "window" }),
      ev("6", local(9, 5), { kind: "commit" }),
    ]);
    expect(kept(events)).toEqual({ calls: 1, titles: 1, files: 2, commits: 1, screenshots: 0 });
  });

  test("kept counts the files of git edits, whose source is their commit", async () => {
    const { kept } = await import("./store");
    const { parseList, TimelineEvent } = await import("./shapes");
    // the git history's rows: one per file of a commit, each with the commit as its source
    const gitEdit = (id: string, commit: string, path: string, project = "A") =>
      ev(id, local(10, 0), {
        kind: "edit", project, text: path,
        entities: [{ kind: "file", text: path, ref: path, start: 0, end: path.length }],
        source: { kind: "git", title: project + " main", ref: commit },
      });
    const events = parseList(TimelineEvent, [
      gitEdit("1", "c1", "src/a.ts"), gitEdit("2", "c1", "src/b.ts"), gitEdit("3", "c1", "src/c.ts"),
      gitEdit("4", "c2", "src/a.ts"), gitEdit("5", "c2", "src/d.ts"), gitEdit("6", "c2", "src/e.ts"),
      gitEdit("7", "c2", "src/f.ts"), gitEdit("8", "c2", "src/g.ts"),
      gitEdit("9", "c3", "src/a.ts", "B"), // another project's file of the same path
    ]);
    expect(kept(events).files).toBe(8);
  });
});
