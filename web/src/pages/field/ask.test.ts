import { beforeEach, describe, expect, test, vi } from "vitest";
import { answer, calls } from "../../test/standin";

async function fresh() {
  vi.resetModules();
  const ask = await import("./ask");
  const { store } = await import("../../bridge/store");
  return { ...ask, store };
}

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));

const ev = (id: string, ts: string, extra: Record<string, unknown> = {}) => ({
  id, ts, kind: "note", project: "atlas", actor: "me", text: id, entities: [],
  source: { kind: "local", title: "t", ref: "r" }, ...extra,
});

describe("quick-ask: words and terms", () => {
  test("date words: tomorrow just after midnight, and a weekday on itself means next week", async () => {
    const { dateWords } = await fresh();
    const friday = new Date(2026, 11, 18, 0, 30); // a Friday, 00:30 local
    const words = Object.fromEntries(dateWords(friday).map((w) => [w.text, w.ref]));
    expect(words.today).toBe("2026-12-18");
    expect(words.tomorrow).toBe("2026-12-19");
    expect(words.yesterday).toBe("2026-12-17");
    expect(words.friday).toBe("2026-12-25");
    expect(words.saturday).toBe("2026-12-19");
    expect(words.thursday).toBe("2026-12-24");
  });

  test("terms: longest first, one per ref, never inside a taken span, sorted by start", async () => {
    const { findTerms } = await fresh();
    const terms = [
      { text: "main", kind: "branch" as const, ref: "branch:main" },
      { text: "main.ts", kind: "file" as const, ref: "file:main.ts" },
      { text: "Ana", kind: "person" as const, ref: "person:ana" },
      { text: "Ana Reyes", kind: "person" as const, ref: "person:ana" },
    ];
    const found = findTerms("Did ana reyes touch MAIN.ts?", terms);
    expect(found).toEqual([
      { kind: "person", ref: "person:ana", text: "ana reyes", start: 4, end: 13 },
      { kind: "file", ref: "file:main.ts", text: "MAIN.ts", start: 20, end: 27 },
    ]);
  });

  test("the project of a question: a project term, else the newest event naming its branch", async () => {
    const { projectOf } = await fresh();
    const branch = { kind: "branch" as const, text: "main", ref: "branch:main", start: 0, end: 4 };
    const named = (p: string | null) => ({ ...ev("x", "2026-01-01T00:00:00Z"), project: p, entities: [branch] }) as any;
    expect(projectOf([{ kind: "project", text: "A", ref: "project:atlas", start: 0, end: 1 }, branch], [])).toBe("atlas");
    expect(projectOf([branch], [named("old"), named("borealis")])).toBe("borealis");
    expect(projectOf([branch], [named("old"), named(null)])).toBeUndefined();
    expect(projectOf([], [named("x")])).toBeUndefined();
  });

  test("scan failing routes with the date words only", async () => {
    const { scanQuestion } = await fresh();
    answer("scan", () => {
      throw new Error("no dictionary");
    });
    const found = await scanQuestion("what about tomorrow", new Date(2026, 11, 17, 10));
    expect(found.map((e) => [e.kind, e.ref])).toEqual([["date", "2026-12-18"]]);
  });
});

describe("quick-ask: filing what the user owes", () => {
  test.each([
    ["owe the client the deck by friday", "the client the deck by friday", "2026-12-18"],
    ["note that I owe the report", "the report", undefined],
    ["Remind me that x", "x", undefined],
    ["I owe Bo a call tomorrow", "Bo a call tomorrow", "2026-12-18"],
    ["owe", "", undefined],
  ])("%s files %j due %s", async (q, text, due) => {
    const { fileOwedTask, isOwed, scanQuestion, store } = await fresh();
    answer("scan", []);
    answer("promise_add", true);
    const t = new Date(2026, 11, 17, 10); // a Thursday
    expect(isOwed(q)).toBe(true);
    const filed = await fileOwedTask(q, await scanQuestion(q, t), t);
    expect(filed).toEqual(due ? { kind: "filed", text, dueAt: due } : { kind: "filed", text });
    const added = calls.filter((c) => c.name === "promise_add");
    expect(added).toHaveLength(text ? 1 : 0); // an empty text is refused by the store
    expect(store.get().promises.length).toBe(text ? 1 : 0);
  });

  test.each(["owed money", "Oweing", "what do I owe?", "reminder"])("%s is a question", async (q) => {
    const { isOwed } = await fresh();
    expect(isOwed(q)).toBe(false);
  });
});

describe("quick-ask: suggestions", () => {
  const t = new Date(2026, 11, 17, 12, 0);
  const at = (h: number, m: number) => new Date(2026, 11, 17, h, m).toISOString();
  test.each([
    { name: "no events, no tasks: nothing", events: [], promises: [], woke: false, want: [] },
    {
      name: "a call that just ended: where was I, the project, today",
      events: [ev("1", at(11, 0)), ev("2", at(11, 59), { kind: "call_end", project: null })],
      promises: [],
      woke: false,
      want: ["Where was I?", "What was I doing on atlas?", "What did I do today?"],
    },
    {
      name: "recent work of yesterday and an open task",
      events: [ev("1", new Date(2026, 11, 16, 11, 55).toISOString())],
      promises: [{ id: "p", sessionId: "", text: "x", atMs: 0, status: "open" }],
      woke: false,
      want: ["Where was I?", "What was I doing on atlas?", "What do I owe?"],
    },
    {
      name: "a minute-old event is not a return, unless woke",
      events: [ev("1", at(11, 59), { project: null })],
      promises: [],
      woke: true,
      want: ["Where was I?", "What did I do today?"],
    },
  ])("$name", async ({ events, promises, woke, want }) => {
    const { askSuggestions } = await fresh();
    expect(askSuggestions({ events, promises } as any, t, woke)).toEqual(want);
  });
});

describe("quick-ask: the card of a spoken answer", () => {
  test("one sentence citing the first 8 items; sources once per ref; the topic falls back to the page's name", async () => {
    const { voiceCard } = await fresh();
    const found = Array.from({ length: 10 }, (_, i) => ({
      id: "e" + i,
      source: { kind: i < 5 ? ("local" as const) : ("timeline" as const), title: "t", ref: i < 5 ? "/a.ts" : "p" + i },
    }));
    const card = voiceCard("", "You owe the deck.", found, "gemini live");
    expect(card.id).toMatch(/^v-\d+$/);
    expect(card.topic).toBe("Ask Korvel");
    expect(card.sentences).toEqual([{ text: "You owe the deck.", refs: found.slice(0, 8).map((f) => f.id) }]);
    expect(card.sources.map((s) => s.ref)).toEqual(["/a.ts", "p5", "p6", "p7", "p8", "p9"]);
    expect(card.how).toEqual({ entities: [], sources: ["local", "timeline"], events: found.map((f) => f.id), dropped: 0, model: "gemini live" });
    expect(card.confidence).toBe("likely");
    const empty = voiceCard("status?", "", [], null);
    expect([empty.topic, empty.sentences, empty.how?.model]).toEqual(["status?", [], null]);
  });
});
