import { describe, expect, it } from "vitest";
import {
  catchUpLine, initialLiveState, isDuplicate, liveReducer, readServerMessage, type LiveAction, type LiveCallState,
} from "./liveState";

const S = "3f1c2a9e-7b1d-4c55-9a11-0c2b7e6d4f10";
const seg = (id: string, speaker: "me" | "them", text: string, startMs: number, isFinal = true, name?: string) =>
  ({ t: "segment", segment: { id, sessionId: S, speaker, text, startMs, endMs: startMs + 1500, isFinal, ...(name ? { name } : {}) } });
const card = (id: string, topic: string, extra: Record<string, unknown> = {}) =>
  ({ t: "card", card: { id, sessionId: S, topic, answer: "The cutover is on the 14th.", sources: [], confidence: "likely", status: "ready", createdAt: "2026-12-17T05:00:00Z", ...extra } });
const reading = (atMs: number, summary: string) =>
  ({ t: "reading", reading: { sessionId: S, atMs, viewId: null, confidence: "likely", summary, blockers: ["billing export"], deltas: [], suggestions: ["ask for the owner"] } });
const draft = (id: string, status = "draft") =>
  ({ t: "draft", draft: { id, kind: "email", tier: "recommend", title: "Send the plan", preview: "Hi Dana", payload: {}, status } });

/** A recorded call: the `panel` payloads in arrival order, as the application emits them. */
const recorded: unknown[] = [
  { t: "status", status: "live", elapsedMs: 0, sharing: false },
  seg("s1", "them", "Where are we with the migr", 1000, false),
  seg("s1", "them", "Where are we with the migration?", 1000, true, "Dana"),
  seg("s2", "me", "Nearly there.", 3000),
  card("c1", "Migration status"),
  card("c1", "Migration status (updated)"),
  reading(5000, "Billing dashboard"),
  reading(9000, "Release checklist"),
  { t: "promise", promise: { id: "p1", sessionId: S, text: "Send the plan", atMs: 4000, status: "open" } },
  { t: "promise", promise: { id: "p1", sessionId: S, text: "Send the plan by Friday", atMs: 4000, status: "open", dueAt: "2026-12-19" } },
  draft("d1"),
  draft("d2"),
  { t: "action_result", actionId: "d1", ok: true, message: "sent" },
  { t: "action_result", actionId: "d2", ok: false, message: "smtp down" },
  { t: "error", code: "asr", message: "Transcription paused" },
  { t: "status", status: "live", elapsedMs: 12000, sharing: true },
  { t: "status", status: "live", elapsedMs: 13000, sharing: true },
  '{"t":"segment"}',
  "not json",
  { t: "bogus" },
];

function replay(payloads: unknown[], start: LiveCallState = initialLiveState): LiveCallState {
  let s = liveReducer(liveReducer(start, { type: "arm" }), { type: "begin", microphoneOnly: false, now: 1_000_000 });
  for (const p of payloads) {
    const msg = readServerMessage(typeof p === "string" ? p : JSON.stringify(p));
    if (msg) s = liveReducer(s, { type: "msg", msg, now: 1_010_000 });
  }
  return s;
}

describe("live call state from a recorded call", () => {
  const s = replay(recorded);

  it("keeps only final segments, in order", () => {
    expect(s.segments.map((x) => [x.id, x.text, x.name])).toEqual([["s1", "Where are we with the migration?", "Dana"], ["s2", "Nearly there.", undefined]]);
  });

  it("upserts cards in place, keeps one reading card, and lists every promise once", () => {
    expect(s.feed.map((f) => f.kind)).toEqual(["disclosure", "card", "card", "promise", "sys", "sharehint"]);
    expect(s.cards.c1.topic).toBe("Migration status (updated)");
    const readings = Object.values(s.cards).filter((c) => c.reading);
    expect(readings.map((c) => [c.id, c.answer])).toEqual([["reading-9000", "Release checklist Check: billing export Next: ask for the owner"]]);
    expect(s.promises).toEqual([expect.objectContaining({ id: "p1", text: "Send the plan by Friday", dueAt: "2026-12-19" })]);
  });

  it("applies action results to drafts and shows service errors as notes", () => {
    expect(s.drafts.map((d) => [d.id, d.status])).toEqual([["d1", "sent"], ["d2", "failed"]]);
    expect(s.feed.find((f) => f.kind === "sys")).toMatchObject({ text: "Transcription paused" });
    expect(s.sharing).toBe(true);
  });

  it("hides the share hint when watching starts and never offers it while watching", () => {
    const w = liveReducer(s, { type: "watch", on: true });
    expect(w.feed.some((f) => f.kind === "sharehint")).toBe(false);
    const again = replay([{ t: "status", status: "live", elapsedMs: 1, sharing: true }], initialLiveState);
    const watching = liveReducer({ ...again, sharing: false, watching: true, feed: [] }, { type: "msg", msg: readServerMessage('{"t":"status","status":"live","elapsedMs":2,"sharing":true}')!, now: 0 });
    expect(watching.feed).toEqual([]);
  });

  it("fails fetching cards when the link drops, and typed questions start failed while it is down", () => {
    let t = liveReducer(s, { type: "conn", on: true });
    t = liveReducer(t, { type: "ask", id: "q1", text: "What did we ship?", now: 1_020_000 });
    expect(t.cards.q1).toMatchObject({ status: "fetching", asked: true, atMs: 20_000 });
    t = liveReducer(t, { type: "conn", on: false });
    t = liveReducer(t, { type: "ask", id: "q2", text: "And then?", now: 1_021_000 });
    expect([t.cards.q1.status, t.cards.q2.status]).toEqual(["failed", "failed"]);
  });

  it.each<[string, LiveAction[], Partial<LiveCallState>]>([
    ["finish keeps only the link state", [{ type: "conn", on: true }, { type: "finish" }], { status: "idle", connected: true, feed: [], segments: [] }],
    ["an objection ends the call unkept", [{ type: "objected" }], { status: "ended", objected: true, keep: false, leftBehind: [] }],
    ["an objection carries what was left behind", [{ type: "objected", leftBehind: ["x"] }], { leftBehind: ["x"] }],
    ["stop ends watching", [{ type: "watch", on: true }, { type: "stop" }], { status: "ended", watching: false }],
  ])("%s", (_, actions, want) => {
    expect(actions.reduce(liveReducer, s)).toMatchObject(want);
  });
});

describe("duplicate questions", () => {
  const recent = [{ text: "When is the billing migration done?", at: 0 }];
  it.each<[string, number, boolean]>([
    ["When is the billing migration finished?", 60_000, true],
    ["When is the billing migration finished?", 90_001, false],
    ["Who owns the design review?", 1000, false],
    ["?!", 1000, true],
  ])("%s at %d ms: %s", (q, now, dup) => {
    expect(isDuplicate(q, recent, now)).toBe(dup);
  });
});

describe("catch up", () => {
  it("sums up the last minute, or says nothing yet", () => {
    const s = replay([seg("a", "them", "Old news", 0), seg("b", "them", "Can you send it?", 100_000), seg("c", "me", "Yes, today.", 101_000)]);
    expect(catchUpLine(s.segments)).toBe("Last minute · them: Can you send it? · you: Yes, today.");
    expect(catchUpLine([])).toBe("Nothing yet");
  });
});

describe("a side the application stopped hearing", () => {
  // The application's own "error" messages, as it emits them when the microphone or the sound system goes.
  const microphoneLost = { t: "error", code: "microphone_lost", message: "Microphone disconnected. Your side of this call is no longer heard." };
  const audioLost = { t: "error", code: "audio_lost", message: "The sound system stopped. Neither side of this call is heard any more." };

  it.each([
    ["the microphone", [microphoneLost], { me: true, them: false }],
    ["the sound system", [audioLost], { me: true, them: true }],
    ["the microphone, then the sound system", [microphoneLost, audioLost], { me: true, them: true }],
    ["a service error", [{ t: "error", code: "asr", message: "Transcription paused" }], { me: false, them: false }],
    ["an inherited code", [{ t: "error", code: "constructor", message: "x" }], { me: false, them: false }],
  ])("%s: the sides lost, and each message as a note", (_, payloads, lost) => {
    const s = replay(payloads);
    expect(s.lost).toEqual(lost);
    expect(s.feed.filter((f) => f.kind === "sys").map((f) => (f.kind === "sys" ? f.text : ""))).toEqual(payloads.map((p) => p.message));
  });

  it("keeps what the application said of each lost side", () => {
    expect(replay([microphoneLost]).lossSaid).toEqual({ me: microphoneLost.message, them: undefined });
    expect(replay([microphoneLost, audioLost]).lossSaid).toEqual({ me: audioLost.message, them: audioLost.message });
  });

  it("hears the microphone again once the application found it, and a later loss again", () => {
    const back = { t: "error", code: "microphone_back", message: "Microphone found again. Your side of this call is heard again." };
    const s = replay([microphoneLost, back]);
    expect(s.lost).toEqual({ me: false, them: false });
    expect(s.lossSaid.me).toBeUndefined();
    expect(replay([microphoneLost, back, microphoneLost]).lost).toEqual({ me: true, them: false });
    expect(replay([audioLost, back]).lost).toEqual({ me: false, them: true });
  });

  it("is forgotten when the next call is armed", () => {
    const armed = liveReducer(replay([audioLost]), { type: "arm" });
    expect(armed.lost).toEqual({ me: false, them: false });
    expect(armed.lossSaid).toEqual({});
  });
});

describe("a run of messages applied as one", () => {
  const messages = recorded.flatMap((p) => readServerMessage(typeof p === "string" ? p : JSON.stringify(p)) ?? []);
  const timed = messages.map((msg, i) => ({ msg, now: 1_010_000 + i * 250 }));
  const begun = liveReducer(liveReducer(initialLiveState, { type: "arm" }), { type: "begin", microphoneOnly: false, now: 1_000_000 });
  // A note's id is random; its text and place are what count.
  const comparable = (s: LiveCallState) => ({ ...s, feed: s.feed.map((f) => (f.kind === "sys" ? { kind: "sys", text: f.text } : f)) });

  it.each(Array.from({ length: timed.length + 1 }, (_, cut) => [cut]))(
    "gives the state of its messages one by one, with the first %i applied on their own", (cut) => {
      const oneByOne = timed.reduce((s, t) => liveReducer(s, { type: "msg", ...t }), begun);
      const before = timed.slice(0, cut).reduce((s, t) => liveReducer(s, { type: "msg", ...t }), begun);
      const untouched = structuredClone(before);
      const asRun = liveReducer(before, { type: "msgs", run: timed.slice(cut) });
      expect(comparable(asRun)).toEqual(comparable(oneByOne));
      expect(before).toEqual(untouched); // the state it started from is left as it was
    });

  it("adds a burst's cards and final segments in order, once each, and leaves the state it started from alone", () => {
    const run = Array.from({ length: 2000 }, (_, i) => ({ msg: readServerMessage(JSON.stringify(i % 2 ? card("c" + i, "Card " + i) : seg("s" + i, "them", "line " + i, i)))!, now: 1_000_000 + i }));
    const frozen = structuredClone(begun);
    const s = liveReducer(begun, { type: "msgs", run: [...run, ...run.slice(0, 10)] });
    expect(s.feed.filter((f) => f.kind === "card").map((f) => f.id)).toEqual(run.filter((_, i) => i % 2).map((_, j) => "c" + (2 * j + 1)));
    expect(s.segments.map((x) => x.id)).toEqual([...run.filter((_, i) => i % 2 === 0).map((_, j) => "s" + 2 * j), "s0", "s2", "s4", "s6", "s8"]);
    expect(s.cards.c1.atMs).toBe(1); // a card that comes again keeps the time it first came
    expect(begun).toEqual(frozen);
  });
});
