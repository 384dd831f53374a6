import { afterEach, describe, expect, test, vi } from "vitest";
import { answer, calls } from "../test/standin";
import { AgentRefusal, askAgent, buildAnswer, TURN_TIMEOUT_MS } from "./agent";
import { runTool, type Registry } from "./tools";

// The service, scripted: each turn's reply in order; every request recorded.
type Reply = { status?: number; json?: unknown; text?: string };
function service(replies: (Reply | ((body: any) => Reply))[], web?: (body: any) => Reply) {
  const requests: { url: string; headers: Record<string, string>; body: any }[] = [];
  let i = 0;
  const f = (async (url: string, init: RequestInit) => {
    const body = JSON.parse(String(init.body));
    requests.push({ url, headers: init.headers as Record<string, string>, body });
    const next = url.endsWith("/web") ? web!(body) : replies[Math.min(i++, replies.length - 1)];
    const r = typeof next === "function" ? next(body) : next;
    return new Response(r.text ?? JSON.stringify(r.json ?? {}), { status: r.status ?? 200 });
  }) as unknown as typeof fetch;
  return { f, requests, agentRequests: () => requests.filter((r) => r.url.endsWith("/agent")) };
}

const say = (parts: unknown[] = [{ text: "…" }]) => ({ role: "model", parts });
const callsTurn = (calls: unknown[]) => ({ json: { content: say([{ functionCall: {} }]), model: "m1", calls } });
const answerTurn = (sentences: { text: string; refs: string[] }[], extra: Record<string, unknown> = {}) => ({
  json: { content: say([{ functionCall: { name: "answer" } }]), model: "m2", answer: { topic: "Topic", sentences, sure: true, ...extra } },
});
const hit = (path: string, line: number, text = "code") => ({
  id: `local:${path}:${line}`,
  keys: [path.split("/").pop()],
  score: 0.5,
  source: { kind: "local", title: path, ref: path },
  text,
});
// A saved call as call_detail answers it.
const detail = (fields: Record<string, unknown>) => ({
  id: "c1", title: "Sync", startedAt: "2026-12-17T09:00:00Z", endedAt: "2026-12-17T09:30:00Z", segments: [], moments: [],
  tasks: [], hasRecording: false, project: null, cleaned: false, toldAt: null, ...fields,
});

function setUp() {
  answer("api_url", "http://127.0.0.1:9/");
  answer("api_token", "tok");
  answer("source_projects", [{ path: "/p/atlas", name: "atlas" }]);
}
afterEach(() => vi.useRealTimers());

describe("answering agent: turns", () => {
  test("the last allowed turn is marked final; no answer at all fails", async () => {
    setUp();
    const s = service([callsTurn([])]);
    await expect(askAgent("q", { turns: 4, fetch: s.f })).rejects.toThrow("the model did not answer");
    expect(s.agentRequests().map((r) => r.body.final)).toEqual([false, false, false, true]);
    const runIds = new Set(s.agentRequests().map((r) => r.headers["x-korvel-run"]));
    expect(runIds.size).toBe(1);
    expect(s.agentRequests()[0].url).toBe("http://127.0.0.1:9/agent");
    expect(s.agentRequests()[0].headers.authorization).toBe("Bearer tok");
    expect(calls.filter((c) => c.name === "api_token")).toHaveLength(4); // asked anew every turn
  });

  test("the default run allows six turns", async () => {
    setUp();
    const s = service([callsTurn([])]);
    await expect(askAgent("q", { fetch: s.f })).rejects.toThrow();
    expect(s.agentRequests().map((r) => r.body.final)).toEqual([false, false, false, false, false, true]);
  });

  test("a reply with empty parts uses a turn, is not kept, and its answer is ignored", async () => {
    setUp();
    const s = service([
      { json: { content: say([]), answer: { topic: "x", sentences: [], sure: true } } },
      answerTurn([]),
    ]);
    const card = await askAgent("q", { fetch: s.f });
    expect(s.agentRequests()).toHaveLength(2);
    expect(s.agentRequests()[1].body.contents).toHaveLength(1);
    expect(card.answer).toBe("Nothing in your sources answers that.");
  });

  test("the context: projects, focus, British date and today's talk", async () => {
    setUp();
    localStorage.clear();
    const s = service([answerTurn([])]);
    await askAgent("q", { fetch: s.f, focus: "atlas" });
    const ctx = s.agentRequests()[0].body.context;
    expect(ctx.projects).toEqual([{ path: "/p/atlas", name: "atlas" }]);
    expect(ctx.focus).toBe("atlas");
    expect(ctx.today).toMatch(/^[A-Z][a-z]+day,? \d{1,2} [A-Z][a-z]+ \d{4} \(\d{4}-\d{2}-\d{2}\)$/);
    expect(ctx.earlier).toEqual([]);
    expect(typeof ctx.timezone).toBe("string");
  });

  test("tool results go back in call order, with ids only where the call had one", async () => {
    setUp();
    let release!: () => void;
    answer("ask_sources", () => new Promise((ok) => (release = () => ok([hit("/a.ts", 3)]))));
    answer("grep_sources", () => {
      setTimeout(() => release(), 5); // the first call finishes after the second
      return [];
    });
    const steps: string[] = [];
    const s = service([
      callsTurn([
        { id: "c1", name: "search", args: { query: " parser ", project: "atlas" } },
        { name: "grep", args: { text: "TODO" } },
        { name: "frobnicate", args: {} },
      ]),
      answerTurn([{ text: "It parses.", refs: ["local:/a.ts:3"] }]),
    ]);
    const card = await askAgent("q", { fetch: s.f, onStep: (t) => steps.push(t) });
    expect(steps).toEqual(["Searching for “ parser ” in atlas", "Looking for “TODO”", "Checking your calls"]);
    expect(calls.find((c) => c.name === "ask_sources")?.args).toEqual({ query: "parser", k: 8, project: "atlas" });
    const sent = s.agentRequests()[1].body.contents;
    expect(sent).toHaveLength(3);
    expect(sent[2].parts.map((p: any) => p.functionResponse)).toEqual([
      { id: "c1", name: "search", response: { results: [{ id: "local:/a.ts:3", file: "/a.ts", text: "code" }] } },
      { name: "grep", response: { results: [] } },
      { name: "frobnicate", response: { error: "No tool called frobnicate" } },
    ]);
    expect(card.sentences).toEqual([{ text: "It parses.", refs: ["local:/a.ts:3"] }]);
    expect(card.confidence).toBe("likely");
    expect(card.how?.model).toBe("m2");
  });

  test("an answer with calls ends the run; the calls are not run", async () => {
    setUp();
    const s = service([{ json: { ...answerTurn([]).json, calls: [{ name: "search", args: {} }] } }]);
    await askAgent("q", { fetch: s.f });
    expect(calls.some((c) => c.name === "ask_sources")).toBe(false);
  });
});

describe("answering agent: failures", () => {
  test("a 401 on the third turn refuses even after tools ran", async () => {
    setUp();
    answer("ask_sources", []);
    const s = service([callsTurn([{ name: "search", args: {} }]), callsTurn([{ name: "search", args: {} }]), { status: 401 }]);
    const err = await askAgent("q", { fetch: s.f }).catch((e) => e);
    expect(err).toBeInstanceOf(AgentRefusal);
    expect(err.message).toBe("Sign in to Korvel (Settings) to get answers.");
  });

  test.each([
    [{ status: 500, json: { error: "model overloaded" } }, "model overloaded"],
    [{ status: 502, text: "<html>bad gateway</html>" }, "answer service 502"],
    [{ status: 200, json: { model: "m" } }, "answer service 200"],
  ])("a bad reply fails the run: %j", async (reply, message) => {
    setUp();
    await expect(askAgent("q", { fetch: service([reply]).f })).rejects.toThrow(message);
  });

  test("no service address fails before any request", async () => {
    answer("api_url", "");
    const s = service([answerTurn([])]);
    await expect(askAgent("q", { fetch: s.f })).rejects.toThrow("Korvel's service address is missing.");
    expect(s.requests).toHaveLength(0);
  });

  test("a turn is cut after 45 seconds", async () => {
    setUp();
    vi.useFakeTimers();
    const hang = ((_u: string, init: RequestInit) =>
      new Promise((_ok, fail) => init.signal!.addEventListener("abort", () => fail(init.signal!.reason)))) as unknown as typeof fetch;
    const run = askAgent("q", { fetch: hang }).catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(TURN_TIMEOUT_MS - 1);
    let settled = false;
    void run.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect((await run as Error).message).toBe("the service did not reply within 45 seconds");
  });

  test("the caller's cancel stops the request in flight", async () => {
    setUp();
    const hang = ((_u: string, init: RequestInit) =>
      new Promise((_ok, fail) => init.signal!.addEventListener("abort", () => fail(init.signal!.reason)))) as unknown as typeof fetch;
    const cancel = new AbortController();
    const run = askAgent("q", { fetch: hang, signal: cancel.signal });
    setTimeout(() => cancel.abort(new Error("cancelled by the user")), 10);
    await expect(run).rejects.toThrow("cancelled by the user");
  });
});

describe("answering agent: building the card", () => {
  const reg = (): Registry =>
    new Map([
      ["local:/a.ts:3", { id: "local:/a.ts:3", source: { kind: "local", title: "/a.ts", ref: "/a.ts" } }],
      ["local:/a.ts:9", { id: "local:/a.ts:9", source: { kind: "local", title: "/a.ts", ref: "/a.ts" } }],
      ["t:1", { id: "t:1", source: { kind: "timeline", title: "Your tasks", ref: "t:1" } }],
      ["local:/b.ts:1", { id: "local:/b.ts:1", source: { kind: "local", title: "/b.ts", ref: "/b.ts" } }],
    ]);

  test.each([
    {
      name: "a file hit's other line resolves to the latest handed-out line of that file",
      sentences: [{ text: "A", refs: ["local:/a.ts:12"] }],
      kept: [{ text: "A", refs: ["local:/a.ts:9"] }],
      dropped: 0,
      confidence: "likely",
    },
    {
      name: "a sentence citing only unknown ids is dropped",
      sentences: [{ text: "A", refs: ["t:1"] }, { text: "B", refs: ["made-up"] }],
      kept: [{ text: "A", refs: ["t:1"] }],
      dropped: 1,
      confidence: "unsure",
    },
    {
      name: "one known and one unknown ref: kept with the known one",
      sentences: [{ text: "A", refs: ["t:1", "nope", "t:1"] }],
      kept: [{ text: "A", refs: ["t:1"] }],
      dropped: 0,
      confidence: "likely",
    },
    {
      name: "a sentence without refs is dropped",
      sentences: [{ text: "A", refs: [] }],
      kept: [],
      dropped: 1,
      confidence: "unsure",
    },
  ])("$name", ({ sentences, kept, dropped, confidence }) => {
    const card = buildAnswer("What is it?", { topic: "T", sentences, sure: true }, reg(), "m");
    expect(card.sentences).toEqual(kept);
    expect(card.how?.dropped).toBe(dropped);
    expect(card.confidence).toBe(confidence);
  });

  test("sources are distinct by ref; how lists kinds and cited ids", () => {
    const card = buildAnswer(
      "q",
      { topic: "", sentences: [{ text: "A", refs: ["local:/a.ts:3", "local:/a.ts:9"] }, { text: "B", refs: ["t:1"] }], sure: false },
      reg(),
      "",
    );
    expect(card.sources.map((s) => s.ref)).toEqual(["/a.ts", "t:1"]);
    expect(card.how).toEqual({ entities: [], sources: ["local", "timeline"], events: ["local:/a.ts:3", "local:/a.ts:9", "t:1"], dropped: 0, model: null });
    expect(card.confidence).toBe("unsure"); // not sure
    expect(card.answer).toBe("A");
  });

  test("nothing kept: the nothing-answers text; an empty topic takes the question's start", () => {
    const q = "What did the team decide about the quarterly roadmap review?";
    const card = buildAnswer(q, { topic: "", sentences: [{ text: "A", refs: ["x"] }], sure: true }, reg(), "m");
    expect(card.answer).toBe("Nothing in your sources answers that.");
    expect(card.sentences).toEqual([]);
    expect(card.sources).toEqual([]);
    expect(card.topic).toBe(q.slice(0, 40));
    expect(card.status).toBe("ready");
    expect(card.id).toMatch(/^a-\d+$/);
  });
});

describe("answering agent: tools", () => {
  const ctx = (f?: typeof fetch) => ({ base: "http://127.0.0.1:9", todayText: "Thursday 17 December 2026", fetch: f ?? service([]).f });

  test.each([
    [[{ kind: "person", text: "Ana" }, { kind: "account", text: "Acme" }, { kind: "project", text: "atlas" }, { kind: "ticket", text: "T-1" }], "(Ana, Acme, atlas)"],
    [[{ kind: "symbol", text: "parse" }, { kind: "person", text: "Bo" }], "(Bo)"],
  ])("web: a query naming private things is refused without a request", async (entities, names) => {
    answer("scan", entities.map((e) => ({ ...e, ref: e.kind + ":" + e.text, start: 0, end: e.text.length })));
    const s = service([], () => ({ json: { results: [] } }));
    const out = (await runTool({ name: "web", args: { query: "q" } }, new Map(), ctx(s.f))) as { error: string };
    expect(out.error).toContain(names);
    expect(s.requests).toHaveLength(0);
  });

  test("web: when the privacy check cannot run, nothing is sent", async () => {
    answer("scan", () => {
      throw new Error("dictionary is not loaded");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const s = service([], () => ({ json: { results: [] } }));
    const out = (await runTool({ name: "web", args: { query: "rust async" } }, new Map(), ctx(s.f))) as { error: string };
    expect(out.error).toMatch(/could not be checked/);
    expect(s.requests).toHaveLength(0);
  });

  test("web: a clean query goes out with the date and its results become evidence", async () => {
    answer("scan", [{ kind: "symbol", text: "tokio", ref: "s", start: 0, end: 5 }]);
    answer("api_token", "tok");
    const s = service([], () => ({ json: { results: [{ id: "w1", title: "Tokio docs", text: "runtime", url: "https://tokio.rs" }] } }));
    const reg: Registry = new Map();
    const out = await runTool({ name: "web", args: { query: " tokio runtime " } }, reg, ctx(s.f));
    expect(s.requests[0].body).toEqual({ query: "tokio runtime", today: "Thursday 17 December 2026" });
    expect(out).toEqual({ results: [{ id: "w1", site: "Tokio docs", text: "runtime" }] });
    expect(reg.get("w1")?.source).toEqual({ kind: "web", title: "Tokio docs", ref: "https://tokio.rs" });
  });

  test("web: a reply that is not JSON fails the tool", async () => {
    answer("scan", []);
    const s = service([], () => ({ text: "not json" }));
    await expect(runTool({ name: "web", args: { query: "x" } }, new Map(), ctx(s.f))).rejects.toThrow();
  });

  test("timeline: a plain date becomes local midnight; other texts pass unchanged", async () => {
    answer("timeline_query", []);
    await runTool({ name: "timeline", args: { since: "2026-03-04", until: "last week", kinds: ["commit", 3], limit: "9" } }, new Map(), ctx());
    const args = calls.find((c) => c.name === "timeline_query")!.args;
    expect(args).toEqual({
      project: null,
      since: new Date(2026, 2, 4).toISOString(),
      until: "last week",
      kinds: ["commit"],
      text: null,
      limit: null,
    });
  });

  test("tasks: unknown statuses mean open; a project keeps only its own tasks", async () => {
    answer("promises", [
      { id: "p1", sessionId: "", text: "send deck", atMs: 0, status: "open", project: "Atlas" },
      { id: "p2", sessionId: "", text: "call Bo", atMs: 0, status: "open" },
      { id: "p3", sessionId: "", text: "old", atMs: 0, status: "done", project: "atlas" },
    ]);
    answer("calls_list", []);
    const reg: Registry = new Map();
    const out = (await runTool({ name: "tasks", args: { status: "drafted", project: "atlas" } }, reg, ctx())) as { results: unknown[] };
    expect(out.results).toEqual([{ id: "p1", text: "send deck", status: "open", project: "Atlas" }]);
    expect(reg.get("p1")?.source).toEqual({ kind: "timeline", title: "Your tasks", ref: "p1" });
  });

  test("tasks: a task from a call carries the call and what was said before it", async () => {
    answer("promises", [{ id: "p1", sessionId: "c1", text: "send deck", atMs: 5000, status: "open" }]);
    answer("calls_list", [{ id: "c1", title: "Sync", when: "2026-12-17T09:00:00Z", open: 1, told: null }]);
    answer("call_detail", detail({
      segments: [
        { id: "s1", speaker: "them", name: null, text: "hi", startMs: 1000, endMs: 2000 },
        { id: "s2", speaker: "me", name: null, text: "I will send it", startMs: 4000, endMs: 4900 },
        { id: "s3", speaker: "them", name: "Ana", text: "great", startMs: 5000, endMs: 5500 },
        { id: "s4", speaker: "them", name: "Ana", text: "later", startMs: 9000, endMs: 9500 },
      ],
    }));
    const out = (await runTool({ name: "tasks", args: {} }, new Map(), ctx())) as { results: any[] };
    expect(out.results[0]).toMatchObject({ fromCall: "Sync", callId: "c1", saidBefore: "Me: I will send it / Ana: great" });
  });

  test.each([
    [{ transcript: true }, 300],
    [{ text: "DECK" }, 40],
    [{}, 0],
  ])("call %j selects %i transcript lines", async (args, n) => {
    const segments = Array.from({ length: 400 }, (_, i) => ({ id: `s${i}`, speaker: i % 2 ? "me" : "them", name: null, text: `the deck ${i}`, startMs: i, endMs: i + 1 }));
    answer("call_detail", detail({ startedAt: "x", segments, moments: [{ kind: "question", text: "when?" }, { kind: "claim", text: "no" }] }));
    answer("call_summary_get", [{ text: "We met.", decisions: ["ship"], openQuestions: [] }]);
    const reg: Registry = new Map();
    const out = (await runTool({ name: "call", args: { id: "c1", ...args } }, reg, ctx())) as any;
    expect(out.transcript?.length ?? 0).toBe(n);
    expect("transcript" in out).toBe(n > 0);
    expect(out.summary).toBe("We met.");
    expect(out.questionsRaised).toEqual(["when?"]);
    expect(reg.get("c1")?.text).toBe("We met.");
  });

  test("a grep cut short hands the model its lines and says they are partial", async () => {
    const partial = "This answer is partial: the search of /p/atlas was stopped after 30 seconds.";
    answer("grep_sources", { hits: [{ ...hit("/p/atlas/a.ts", 3), line: 3 }], partial });
    const reg: Registry = new Map();
    expect(await runTool({ name: "grep", args: { text: "code" } }, reg, ctx())).toEqual({
      results: [{ id: "local:/p/atlas/a.ts:3", file: "/p/atlas/a.ts", line: 3, text: "code" }],
      partial,
    });
    expect(reg.has("local:/p/atlas/a.ts:3")).toBe(true);
  });

  test("a tool whose command gives nothing answers its error", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    for (const [name, error] of [
      ["search", "search failed"],
      ["grep", "grep failed"],
      ["sessions", "session search failed"],
      ["read_file", "That file could not be read. Use a path a search or grep returned."],
      ["timeline", "timeline failed"],
      ["calls", "calls failed"],
      ["call", "No saved call with that id."],
    ])
      expect(await runTool({ name, args: {} }, new Map(), ctx())).toEqual({ error });
  });
});
