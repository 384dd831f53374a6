import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { answer, calls } from "../../../test/standin";
import type { AnswerCard } from "../../../bridge";
import {
  LiveCallStore, NO_KEY, UNDO_MS, openLiveLink, recheckCallPromises, useLiveCall,
  type CallCommands, type Clock, type LiveCallDeps, type LiveLink,
} from "./controller";
import type { ServerMessage } from "./liveState";
import { captureIssues, liveHeadText } from "./LiveCall";
import { MESSAGES_PER_TURN } from "./liveLink";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const S = "9b2d1c40-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const T0 = Date.UTC(2026, 11, 17, 9, 0, 0);

/** Time that moves only when the test says so; due timers fire in order. */
class FakeClock implements Clock {
  t = T0;
  private timers: { id: number; at: number; fn: () => void }[] = [];
  private next = 1;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.push({ id, at: this.t + ms, fn });
    return id as unknown as ReturnType<typeof setTimeout>;
  };
  clearTimeout = (timer: ReturnType<typeof setTimeout>) => {
    this.timers = this.timers.filter((x) => x.id !== (timer as unknown as number));
  };
  pending = () => this.timers.length;
  advance(ms: number): void {
    this.t += ms;
    for (;;) {
      const due = this.timers.filter((x) => x.at <= this.t).sort((a, b) => a.at - b.at)[0];
      if (!due) return;
      this.timers = this.timers.filter((x) => x !== due);
      due.fn();
    }
  }
}

/** The live link as the store sees it: what it sent, whether it closed, and the service's side to drive. */
class FakeLink implements LiveLink {
  sent: Record<string, unknown>[] = [];
  closed = false;
  constructor(
    readonly message: (m: ServerMessage) => void,
    readonly connected: (on: boolean) => void,
    readonly sendFailed: (text: string) => void = () => {},
  ) {}
  send(msg: Record<string, unknown>) {
    this.sent.push(msg);
  }
  close() {
    this.closed = true;
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function answerCard(sentences: string[], confidence: AnswerCard["confidence"] = "likely"): AnswerCard {
  return {
    id: "a", sessionId: "", topic: "Cutover", answer: sentences.join(" "), sentences: sentences.map((text) => ({ text, refs: [] })),
    sources: [], confidence, status: "ready", createdAt: "2026-12-17T09:00:00Z",
  };
}

function setup(deps: Partial<LiveCallDeps> = {}) {
  const clock = new FakeClock();
  const links: FakeLink[] = [];
  const asked: string[] = [];
  const live = new LiveCallStore({
    clock,
    openLink: (m, c, e) => {
      const l = new FakeLink(m, c, e);
      links.push(l);
      return l;
    },
    health: async () => undefined,
    ask: async (prompt) => {
      asked.push(prompt);
      return answerCard(["The cutover is on the 14th."]);
    },
    checkPromise: async () => ({ promise: true, task: "Send the plan by Friday" }),
    newId: () => "ask-1",
    ...deps,
  });
  let renders = 0;
  live.subscribe(() => renders++);
  const link = () => links[links.length - 1];
  return { live, clock, links, link, asked, changes: () => renders };
}

async function liveCall(deps: Partial<LiveCallDeps> = {}, keep = true) {
  const t = setup(deps);
  t.live.start();
  if (!keep) t.live.setKeep(false);
  await t.live.begin({ recordVideo: false, microphoneOnly: true });
  return t;
}

const names = () => calls.map((c) => c.name);

beforeEach(() => {
  for (const name of ["capture_stop", "capture_keep", "capture_share", "set_keep", "consent_shown", "consent_told", "promise_add", "promise_dismiss", "wrong", "scan"]) {
    answer(name, null);
  }
  answer("capture_start", S);
  answer("delete_call", true);
  answer("consent_objected", null);
});

describe("LiveCallStore: starting a call", () => {
  it("arms, cancels back to idle, and tells subscribers each change", () => {
    const { live, changes } = setup();
    expect(live.get().status).toBe("idle");
    live.start();
    expect(live.get().status).toBe("arming");
    live.cancel();
    expect(live.get().status).toBe("idle");
    expect(changes()).toBe(2);
  });

  it("goes live: the clock starts, the link opens, the disclosure is recorded and a discarded call is marked", async () => {
    const { live, link, clock } = await liveCall({}, false);
    expect(live.get()).toMatchObject({ status: "live", startedAt: clock.t, microphoneOnly: true, keep: false, error: "" });
    expect(live.get().feed).toEqual([{ kind: "disclosure", id: "disclosure" }]);
    expect(link().closed).toBe(false);
    expect(calls.find((c) => c.name === "capture_start")?.args).toEqual({ share: false, keep: false, recordVideo: false, microphoneOnly: true });
    expect(calls.find((c) => c.name === "set_keep")?.args).toEqual({ keep: false, sessionId: S });
    expect(calls.find((c) => c.name === "consent_shown")?.args).toMatchObject({ id: S });
  });

  it.each([
    ["the service is not ready", { health: async () => NO_KEY }, undefined, NO_KEY],
    ["capture refuses", {}, () => { throw new Error("Screen capture is not allowed."); }, "Screen capture is not allowed."],
    ["capture answers no id", {}, "", "Could not start listening. Check microphone and screen access, then try again."],
  ])("stays arming with the sentence when %s", async (_why, deps, start, error) => {
    if (start !== undefined) answer("capture_start", start);
    const { live, links } = await liveCall(deps as Partial<LiveCallDeps>);
    expect(live.get()).toMatchObject({ status: "arming", error });
    expect(links).toHaveLength(0);
  });

  it("starts once when begin is pressed twice, and not at all unless armed", async () => {
    const { live, links } = setup();
    await live.begin({ recordVideo: false, microphoneOnly: false });
    expect(names()).not.toContain("capture_start");
    live.start();
    const choice = { recordVideo: false, microphoneOnly: false };
    await Promise.all([live.begin(choice), live.begin(choice)]);
    expect(names().filter((n) => n === "capture_start")).toHaveLength(1);
    expect(links).toHaveLength(1);
  });
});

describe("LiveCallStore: the link's events", () => {
  it("shows the connection, fails waiting cards when it drops, and shows a refused send", async () => {
    const { live, link } = await liveCall({ ask: () => new Promise(() => {}) });
    link().connected(true);
    expect(live.get().connected).toBe(true);
    live.ask("when is the cutover?");
    expect(live.get().cards["ask-1"].status).toBe("fetching");
    link().connected(false);
    expect(live.get().connected).toBe(false);
    expect(live.get().cards["ask-1"].status).toBe("failed");
    link().sendFailed("The call has ended.");
    expect(live.get().feed.at(-1)).toMatchObject({ kind: "sys", text: "The call has ended." });
  });

  it("answers a heard question once, at its time in the call, and skips a repeat", async () => {
    const { live, link, clock, asked } = await liveCall();
    clock.advance(42_000);
    const heard = (id: string, question: string) => link().message({
      t: "card", card: { ...answerCard([]), id, sessionId: S, question, status: "fetching", confidence: "unsure" },
    });
    heard("c1", "When is the cutover?");
    expect(live.get().cards.c1).toMatchObject({ status: "fetching", atMs: 42_000 });
    heard("c2", "when is the cutover");
    clock.advance(91_000); // no longer a repeat by its words, still the same card
    heard("c1", "When is the cutover?");
    await flush();
    expect(asked).toHaveLength(1);
    expect(live.get().cards.c1).toMatchObject({ status: "ready", answer: "The cutover is on the 14th.", atMs: 42_000 });
    expect(live.get().cards.c2).toBeUndefined();
  });

  it.each([
    ["an unsure answer drops a question", "question", answerCard(["Maybe."], "unsure"), undefined],
    ["an empty answer to an ask says so", "ask", answerCard([]), "Nothing in your sources answers that."],
    ["a claim shows only when answered", "claim", answerCard(["It moved to the 21st."]), "It moved to the 21st."],
  ] as const)("%s", async (_name, kind, reply, shown) => {
    const { live, link } = await liveCall({ ask: async () => reply });
    link().message({ t: "card", card: { ...answerCard([]), id: "c1", sessionId: S, question: "cutover date", kind, status: "fetching" } });
    if (kind === "claim") expect(live.get().cards.c1).toBeUndefined();
    await flush();
    expect(live.get().cards.c1?.answer).toBe(shown);
  });

  it("keeps a caught promise the check confirms, in its words, and drops one it refuses", async () => {
    let verdict = { promise: true, task: "Send the plan by Friday" };
    const { live, link } = await liveCall({ checkPromise: async () => verdict });
    link().message({ t: "segment", segment: { id: "s1", sessionId: S, speaker: "me", text: "I'll send the plan", startMs: 1, endMs: 2, isFinal: true } });
    link().message({ t: "promise", promise: { id: "p1", sessionId: S, text: "send the plan", atMs: 2, status: "open" } });
    expect(live.get().promises[0].text).toBe("send the plan");
    await flush();
    expect(live.get().promises[0].text).toBe("Send the plan by Friday");
    expect(calls.find((c) => c.name === "promise_add")?.args).toEqual({ id: "p1", text: "Send the plan by Friday", dueAt: null, sessionId: S });
    verdict = { promise: false, task: "" };
    link().message({ t: "promise", promise: { id: "p2", sessionId: S, text: "maybe lunch", atMs: 3, status: "open" } });
    await flush();
    expect(live.get().promises.map((p) => p.id)).toEqual(["p1"]);
    expect(calls.find((c) => c.name === "promise_dismiss")?.args).toEqual({ id: "p2" });
  });

  it("ends the call when the service says it ended", async () => {
    const { live, link } = await liveCall();
    link().message({ t: "status", status: "ended", elapsedMs: 5000, sharing: false });
    expect(live.get().status).toBe("ended");
    expect(names()).toContain("capture_stop");
    expect(link().sent).toContainEqual({ t: "bye" });
  });
});

describe("LiveCallStore: actions during the call", () => {
  it("asks with the entities found in the question, keeps, watches, records the telling", async () => {
    answer("scan", [{ kind: "date", text: "Friday", ref: "2026-12-19", start: 9, end: 15 }]);
    const { live, link, clock } = await liveCall();
    live.ask("what's on Friday");
    await flush();
    expect(link().sent).toContainEqual({ t: "ask", id: "ask-1", text: "what's on Friday", entities: [{ kind: "date", text: "Friday", ref: "2026-12-19", start: 9, end: 15 }] });
    live.setKeep(false);
    expect(link().sent).toContainEqual({ t: "keep", keep: false });
    expect(calls.filter((c) => c.name === "set_keep").at(-1)?.args).toEqual({ keep: false, sessionId: S });
    live.setWatch(true);
    expect(live.get().watching).toBe(true);
    clock.advance(1000);
    live.told();
    expect(live.get().told).toBe(new Date(T0 + 1000).toISOString());
    expect(calls.find((c) => c.name === "consent_told")?.args).toEqual({ id: S });
  });

  it("sends a dismissal only when the undo window passes, and never after undo", async () => {
    const { live, link, clock } = await liveCall();
    link().message({ t: "draft", draft: { id: "d1", kind: "email", tier: "recommend", title: "Plan", preview: "Hi", payload: {}, evidence: [], status: "draft" } });
    live.decide("d1", "dismiss");
    expect(live.get().drafts[0].status).toBe("dismissed");
    clock.advance(UNDO_MS - 1);
    live.decide("d1", "dismiss"); // a second press starts the window again
    clock.advance(UNDO_MS - 1);
    expect(link().sent.filter((m) => m.t === "action")).toEqual([]);
    clock.advance(1);
    expect(link().sent.filter((m) => m.t === "action")).toEqual([{ t: "action", actionId: "d1", decision: "dismiss" }]);
    live.decide("d1", "dismiss");
    live.undo("d1");
    clock.advance(UNDO_MS * 2);
    expect(live.get().drafts[0].status).toBe("draft");
    expect(link().sent.filter((m) => m.t === "action")).toHaveLength(1);
    live.decide("d1", "approve");
    expect(link().sent.at(-1)).toEqual({ t: "action", actionId: "d1", decision: "approve" });
  });
});

describe("LiveCallStore: ending", () => {
  it("stop ends the call; finish closes the link and forgets it", async () => {
    const { live, link } = await liveCall();
    live.stop();
    expect(live.get().status).toBe("ended");
    expect(link().closed).toBe(false);
    live.finish();
    expect(link().closed).toBe(true);
    expect(live.get().status).toBe("idle");
    live.setKeep(true);
    expect(names().filter((n) => n === "capture_keep")).toHaveLength(0);
  });

  it("an objection stops, deletes and records it, and ignores a late promise verdict", async () => {
    let release: (v: { promise: boolean; task: string }) => void = () => {};
    const { live, link } = await liveCall({ checkPromise: () => new Promise((ok) => (release = ok)) });
    link().message({ t: "promise", promise: { id: "p1", sessionId: S, text: "send the plan", atMs: 2, status: "open" } });
    await live.objected();
    expect(live.get()).toMatchObject({ status: "ended", objected: true, keep: false, leftBehind: [] });
    expect(link().closed).toBe(true);
    expect(link().sent).toEqual([{ t: "keep", keep: false }, { t: "bye" }]);
    expect(names().filter((n) => ["capture_keep", "capture_stop", "delete_call", "consent_objected"].includes(n)))
      .toEqual(["capture_keep", "capture_stop", "delete_call", "consent_objected"]);
    release({ promise: true, task: "Send the plan" });
    await flush();
    expect(names()).not.toContain("promise_add");
    await live.objected();
    expect(names().filter((n) => n === "delete_call")).toHaveLength(1);
  });

  it("an objection shows what could not be deleted", async () => {
    answer("delete_call", () => { throw new Error("disk is read-only"); });
    answer("consent_objected", () => { throw new Error("store is locked"); });
    const { live } = await liveCall();
    await live.objected();
    expect(live.get().leftBehind).toEqual([
      "The call's notes, transcript and recording could not be deleted: disk is read-only",
      "The objection could not be recorded: store is locked",
    ]);
  });

  it("dispose closes the link and drops pending dismissals", async () => {
    const { live, link, clock } = await liveCall();
    link().message({ t: "draft", draft: { id: "d1", kind: "email", tier: "recommend", title: "Plan", preview: "Hi", payload: {}, evidence: [], status: "draft" } });
    live.decide("d1", "dismiss");
    live.dispose();
    expect(link().closed).toBe(true);
    expect(clock.pending()).toBe(0);
    clock.advance(UNDO_MS);
    expect(link().sent.filter((m) => m.t === "action")).toEqual([]);
  });
});

/** Commands handed to the store: each answers from the table (a function runs), every call recorded. */
function handedCommands(answers: Record<string, unknown> = {}) {
  const sent: { name: string; args: unknown }[] = [];
  const commands = new Proxy({}, {
    get: (_, name: string) => async (args?: unknown) => {
      sent.push({ name, args });
      const a = answers[name];
      return typeof a === "function" ? a(args) : a;
    },
  }) as CallCommands;
  return { commands, sent, names: () => sent.map((c) => c.name) };
}

describe("the commands a call is handed", () => {
  it("carry every command of a call, and the bridge hears none of them", async () => {
    const own = handedCommands({
      capture_start: "own-1", delete_call: true,
      consent_objected: () => { throw new Error("store is locked"); },
      scan: [{ kind: "date", text: "Friday", ref: "2026-12-19", start: 9, end: 15 }],
    });
    const { live, link } = await liveCall({ commands: own.commands }, false);
    live.ask("what's on Friday");
    await flush();
    expect(link().sent).toContainEqual({ t: "ask", id: "ask-1", text: "what's on Friday", entities: [{ kind: "date", text: "Friday", ref: "2026-12-19", start: 9, end: 15 }] });
    live.told();
    live.setWatch(true);
    live.wrong("e1");
    await live.objected();
    expect(own.sent.find((c) => c.name === "capture_start")?.args).toEqual({ share: false, keep: false, recordVideo: false, microphoneOnly: true });
    expect(own.names()).toEqual([
      "capture_start", "set_keep", "consent_shown", "scan", "consent_told", "capture_share", "wrong",
      "capture_keep", "capture_stop", "delete_call", "consent_objected",
    ]);
    expect(live.get().leftBehind).toEqual(["The objection could not be recorded: store is locked"]);
    expect(calls).toEqual([]);
  });

  it("reach the link: its connection poll and a refused send", async () => {
    const own = handedCommands({ session_connected: true, session_send: () => { throw new Error("The call has ended."); } });
    const connected: boolean[] = [];
    const refused: string[] = [];
    const link = openLiveLink(() => {}, (on) => connected.push(on), (text) => refused.push(text), undefined, own.commands);
    await flush();
    link.send({ t: "bye" });
    await flush();
    link.close();
    expect(connected).toEqual([true]);
    expect(refused).toEqual(["The call has ended."]);
    expect(own.sent.find((c) => c.name === "session_send")?.args).toEqual({ msg: JSON.stringify({ t: "bye" }) });
    expect(calls.filter((c) => c.name.startsWith("session_"))).toEqual([]);
  });

  it("recheck the saved promises once, each with what was said before it", async () => {
    localStorage.clear();
    answer("promises", []); // the page's store refreshes its list afterwards
    const said = (text: string, startMs: number, speaker = "them") => ({ id: text, sessionId: "c1", speaker, name: null, text, startMs, endMs: startMs + 1, isFinal: true });
    const own = handedCommands({
      promises: [
        { id: "p1", sessionId: "c1", text: "send the plan", atMs: 20, status: "open" },
        { id: "p2", sessionId: "c1", text: "maybe lunch", atMs: 40, status: "open" },
        { id: "p3", sessionId: "c1", text: "done already", atMs: 40, status: "done" },
        { id: "p4", sessionId: "", text: "typed by hand", atMs: 0, status: "open" },
      ],
      call_detail: { id: "c1", segments: [said("Can you send it?", 10), said("I'll send the plan", 15, "me"), said("Lunch?", 30)] },
    });
    const contexts: string[] = [];
    const check = async (context: string) => {
      contexts.push(context);
      return contexts.length === 1 ? { promise: true, task: "Send the plan by Friday" } : { promise: false, task: "" };
    };
    await recheckCallPromises(own.commands, check);
    expect(contexts).toEqual([
      "Them: Can you send it?\nMe: I'll send the plan\nMe: send the plan",
      "Them: Can you send it?\nMe: I'll send the plan\nThem: Lunch?\nMe: maybe lunch",
    ]);
    expect(own.sent).toEqual([
      { name: "promises", args: undefined },
      { name: "call_detail", args: { id: "c1" } },
      { name: "promise_add", args: { id: "p1", text: "Send the plan by Friday", dueAt: null, sessionId: "c1" } },
      { name: "promise_dismiss", args: { id: "p2" } },
    ]);
    await recheckCallPromises(own.commands, check);
    expect(own.sent).toHaveLength(4);

    // Through the bridge, a saved call's answer is read by its shape where it enters.
    localStorage.clear();
    contexts.length = 0;
    answer("promises", [{ id: "p1", sessionId: "c1", text: "send the plan", atMs: 20, status: "open", createdAt: "2026-12-17T09:00:00Z" }]);
    answer("call_detail", {
      id: "c1", title: "Sync", startedAt: "2026-12-17T09:00:00Z", endedAt: "2026-12-17T09:30:00Z",
      segments: [said("Can you send it?", 10), { text: "no speaker", startMs: 11 }, said("Later", 30)],
      moments: [], tasks: [], hasRecording: false, project: null, cleaned: false, toldAt: null,
    });
    await recheckCallPromises(undefined, check);
    expect(contexts).toEqual(["Them: Can you send it?\nMe: send the plan"]);
    expect(calls.find((c) => c.name === "promise_add")?.args).toEqual({ id: "p1", text: "Send the plan by Friday", dueAt: null, sessionId: "c1" });
    localStorage.clear();
  });
});

describe("useLiveCall", () => {
  it("renders each change and disposes its store on unmount", () => {
    const dispose = vi.spyOn(LiveCallStore.prototype, "dispose");
    const seen: string[] = [];
    let start = () => {};
    function Probe() {
      const call = useLiveCall();
      seen.push(call.status);
      start = call.start;
      return null;
    }
    const root = createRoot(document.createElement("div"));
    act(() => root.render(<Probe />));
    act(() => start());
    expect(seen.at(-1)).toBe("arming");
    act(() => root.unmount());
    expect(dispose).toHaveBeenCalledTimes(1);
    dispose.mockRestore();
  });
});

describe("capture issues", () => {
  const MIC = "No microphone stream detected. Check your input device and permissions.";
  const THEM = "No audio from the other side yet. Check the selected window and call sound. If you just enabled system access, quit and reopen Korvel.";
  const now = T0;
  const flowing = { me: 10, them: 10, meLevel: 300, themLevel: 300, lastMe: now, lastThem: now };
  it.each([
    ["nothing lost, audio flowing", false, { me: false, them: false }, []],
    ["the microphone lost", false, { me: true, them: false }, [MIC]],
    ["the sound system lost", false, { me: true, them: true }, [MIC, THEM]],
    ["the sound system lost on a microphone-only call", true, { me: true, them: true }, [MIC]],
  ])("%s, a second into the call", (_, micOnly, lost, issues) => {
    expect(captureIssues(1000, true, micOnly, flowing, now, lost)).toEqual(issues);
  });

  // The application's own sentences, as it sends them with the loss.
  const UNPLUGGED = "Microphone disconnected. Your side of this call is no longer heard. Plug it back in or choose another input in the sound settings: Korvel picks it up on its own.";
  const SERVER = "The sound system stopped. Neither side of this call is heard any more. Stop this call and start a new one once sound works again (restarting the sound system, or logging out and in, brings it back).";
  it.each([
    ["the microphone unplugged", false, { me: true, them: false }, { me: UNPLUGGED }, [UNPLUGGED]],
    ["the sound system gone", false, { me: true, them: true }, { me: SERVER, them: SERVER }, [SERVER]],
    ["the sound system gone, microphone only", true, { me: true, them: true }, { me: SERVER, them: SERVER }, [SERVER]],
  ])("%s: the alert says what happened and what helps, in the application's words", (_, micOnly, lost, said, issues) => {
    expect(captureIssues(1000, true, micOnly, flowing, now, lost, said)).toEqual(issues);
  });

  it.each([
    ["audio flowing", false, { me: false, them: false }, "Listening"],
    ["the microphone lost, the other side heard", false, { me: true, them: false }, "Listening"],
    ["the sound system lost a moment ago", false, { me: true, them: true }, "Audio lost"],
    ["the microphone lost on a microphone-only call", true, { me: true, them: false }, "Audio lost"],
  ])("the header with %s follows at once, though the counts grew a moment ago", (_, microphoneOnly, lost, text) => {
    expect(liveHeadText(false, { lost, microphoneOnly }, flowing, now + 500)).toBe(text);
  });
});

describe("openLiveLink: a burst of the service's messages", () => {
  const segment = (i: number) =>
    JSON.stringify({ t: "segment", segment: { id: "s" + i, sessionId: S, speaker: "them", text: "line " + i, startMs: i, endMs: i + 1, isFinal: true } });

  /** A page whose messages each take 10 ms: the link's clock, and the turns it put off. */
  function pacedLink(sliceMs = 40) {
    let t = 0;
    const later: (() => void)[] = [];
    const handled: string[] = [];
    answer("session_connected", false);
    const link = openLiveLink(
      (m) => {
        if (m.t === "segment") handled.push(m.segment.id);
        t += 10;
      },
      () => {},
      () => {},
      { now: () => t, later: (fn) => later.push(fn), sliceMs },
    );
    /** Ends the current turn of the event loop, then runs the next turn the link put off. */
    const nextTurn = async () => {
      await Promise.resolve();
      later.shift()?.();
    };
    return { link, handled, later, nextTurn };
  }
  const send = (payload: unknown) => window.__korvelEvent?.("panel", payload);

  it("handles a burst a slice at a time, in order, skipping what does not read", async () => {
    const { link, handled, later, nextTurn } = pacedLink();
    for (let i = 0; i < 12; i++) send(i === 5 ? "not json" : segment(i));
    expect(handled).toEqual(["s0", "s1", "s2", "s3"]); // 40 ms of work in the turn of the burst
    expect(later).toHaveLength(1);
    await nextTurn();
    expect(handled).toEqual(["s0", "s1", "s2", "s3", "s4", "s6", "s7", "s8"]);
    send(segment(12)); // arrives while the burst is still being worked off: it waits its turn
    expect(handled).toHaveLength(8);
    await nextTurn();
    await nextTurn();
    expect(handled).toEqual(["s0", "s1", "s2", "s3", "s4", "s6", "s7", "s8", "s9", "s10", "s11", "s12"]);
    expect(later).toHaveLength(0);
    send(segment(13)); // a message on its own is handled at once
    expect(handled.at(-1)).toBe("s13");
    link.close();
  });

  it("handles at most a turn's number of messages in one go, however cheap each is", async () => {
    const later: (() => void)[] = [];
    const handled: string[] = [];
    answer("session_connected", false);
    const link = openLiveLink((m) => void (m.t === "segment" && handled.push(m.segment.id)), () => {}, () => {}, { now: () => 0, later: (fn) => later.push(fn), sliceMs: 40 });
    for (let i = 0; i < 400; i++) send(segment(i));
    const turns = [handled.length];
    while (later.length > 0) {
      await Promise.resolve();
      later.shift()?.();
      turns.push(handled.length - turns.reduce((a, b) => a + b, 0));
    }
    expect(turns).toEqual([MESSAGES_PER_TURN, MESSAGES_PER_TURN, 400 - 2 * MESSAGES_PER_TURN]);
    expect(handled).toEqual(Array.from({ length: 400 }, (_, i) => "s" + i));
    link.close();
  });

  it("drops what is left of a burst once closed", async () => {
    const { link, handled, nextTurn } = pacedLink();
    for (let i = 0; i < 12; i++) send(segment(i));
    link.close();
    await nextTurn();
    expect(handled).toEqual(["s0", "s1", "s2", "s3"]);
  });
});

describe("Stop while a burst is being worked off", () => {
  const card = (i: number) => JSON.stringify({ t: "card", card: { ...answerCard(["Line " + i]), id: "c" + i, sessionId: S, topic: "Card " + i } });
  const cardIds = (n: number) => Array.from({ length: n }, (_, i) => "c" + i);

  it("still shows every card of the burst, in order, once each", async () => {
    let t = 0;
    const later: (() => void)[] = [];
    answer("session_connected", false);
    const { live } = await liveCall({
      openLink: (m, c, e, _pacing, commands) => openLiveLink((x) => { m(x); t += 10; }, c, e, { now: () => t, later: (fn) => later.push(fn), sliceMs: 40 }, commands),
    });
    for (let i = 0; i < 300; i++) window.__korvelEvent?.("panel", card(i));
    live.stop();
    window.__korvelEvent?.("panel", JSON.stringify({ t: "status", status: "ended", elapsedMs: 1000, sharing: false }));
    while (later.length > 0) {
      await Promise.resolve();
      later.shift()?.();
    }
    await Promise.resolve();
    expect(live.get().status).toBe("ended");
    expect(live.get().feed.filter((f) => f.kind === "card").map((f) => f.id)).toEqual(cardIds(300));
    expect(Object.keys(live.get().cards)).toHaveLength(300);
  });

  it("applies each turn's messages as one change, and a read in the middle of a turn sees every message handled so far", async () => {
    const later: (() => void)[] = [];
    answer("session_connected", false);
    const { live, changes } = await liveCall({
      openLink: (m, c, e, _pacing, commands) => openLiveLink(m, c, e, { now: () => 0, later: (fn) => later.push(fn), sliceMs: 40 }, commands),
    });
    const told = changes();
    for (let i = 0; i < 1000; i++) window.__korvelEvent?.("panel", card(i));
    expect(changes()).toBe(told); // nothing told while the turn is still at work
    expect(live.get().feed.filter((f) => f.kind === "card").map((f) => f.id)).toEqual(cardIds(MESSAGES_PER_TURN));
    live.stop(); // Stop pressed between two turns of the burst
    let turns = 0;
    while (later.length > 0) {
      await Promise.resolve();
      later.shift()?.();
      turns++;
    }
    await Promise.resolve();
    expect(changes() - told).toBe(1 + turns); // Stop (told with the first turn's cards), then one change a turn
    expect(live.get().status).toBe("ended");
    expect(live.get().feed.filter((f) => f.kind === "card").map((f) => f.id)).toEqual(cardIds(1000));
  });
});
