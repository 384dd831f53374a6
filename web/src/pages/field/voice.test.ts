import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { answer, calls } from "../../test/standin";
import { AudioQueue, openVoiceLink, repeatsItself, SILENCE_TAIL, type Player, type VoiceCallbacks } from "./voice";

// The service's end of the voice websocket, scripted from the test.
class FakeSocket {
  readyState = 0;
  sent: any[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.());
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  say(m: unknown) {
    this.onmessage?.({ data: typeof m === "string" ? m : JSON.stringify(m) });
  }
  audio() {
    return this.sent.filter((m) => m.realtimeInput).map((m) => m.realtimeInput.audio.data);
  }
}

// A player whose scheduled seconds the test sets.
class FakePlayer implements Player {
  played: string[] = [];
  stops = 0;
  closed = false;
  remaining = 0;
  play(b: string) {
    this.played.push(b);
  }
  left() {
    return this.remaining;
  }
  stop() {
    this.stops++;
    this.remaining = 0;
  }
  close() {
    this.closed = true;
  }
}

type Seen = { states: string[]; heard: string[]; said: string[]; steps: string[]; done: any[]; unanswered: number };
function callbacks(): VoiceCallbacks & { seen: Seen } {
  const seen: Seen = { states: [], heard: [], said: [], steps: [], done: [], unanswered: 0 };
  return {
    seen,
    state: (s) => seen.states.push(s),
    heard: (t) => seen.heard.push(t),
    said: (t) => seen.said.push(t),
    step: (t) => seen.steps.push(t),
    done: (d) => seen.done.push(d),
    unanswered: () => void (seen.unanswered += 1),
  } as VoiceCallbacks & { seen: Seen };
}

function ticketService(status = 200, body: unknown = { ticket: "t/1 x" }) {
  const requests: { url: string; init: RequestInit }[] = [];
  const f = (async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    return new Response(JSON.stringify(body), { status });
  }) as unknown as typeof fetch;
  return { f, requests };
}

let now = 1_000_000;
/** Polls until `check` passes; generous, as a loaded test machine runs the page's promises late. */
const settled = (check: () => void) => vi.waitFor(check, { timeout: 15_000, interval: 10 });
const emit = (name: string, payload: unknown) => window.__korvelEvent?.(name, payload);
const tick = () => new Promise((r) => setTimeout(r, 0));

async function opened(extra: { micFails?: string; micStart?: () => Promise<void> } = {}) {
  const socket: { s?: FakeSocket } = {};
  const player = new FakePlayer();
  const cb = callbacks();
  const mic = { starts: 0, stops: 0 };
  const service = ticketService();
  const opening = openVoiceLink(undefined, "male", cb, {
    fetch: service.f,
    socket: (url) => (socket.s = new FakeSocket(url)) as unknown as WebSocket,
    player: () => player,
    now: () => now,
    startMic: async () => {
      mic.starts++;
      if (extra.micStart) await extra.micStart();
      if (extra.micFails) throw new Error(extra.micFails);
    },
    stopMic: () => void mic.stops++,
  });
  await settled(() => expect(socket.s).toBeDefined());
  const s = socket.s!;
  s.open();
  await settled(() => expect(s.sent.length).toBe(1));
  s.say({ setupComplete: {} });
  const link = await opening;
  return { link, s, player, cb, mic, service };
}

beforeEach(() => {
  answer("api_url", "https://svc.test/");
  answer("api_token", "tok");
  answer("source_projects", [{ path: "/p/atlas", name: "atlas" }]);
  now = 1_000_000;
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("voice link: opening", () => {
  test("a ticket, the socket with it, the set-up without focus, then ready", async () => {
    const { s, cb, service } = await opened();
    expect(service.requests[0].url).toBe("https://svc.test/voice/ticket");
    expect(service.requests[0].init.body).toBe("{}");
    expect((service.requests[0].init.headers as Record<string, string>).authorization).toBe("Bearer tok");
    expect(s.url).toBe("wss://svc.test/voice?ticket=t%2F1%20x");
    const setup = s.sent[0].setup;
    expect(setup.voice).toBe("male");
    expect(Object.keys(setup.context).sort()).toEqual(["earlier", "projects", "timezone", "today"]);
    expect(setup.context.projects).toEqual([{ path: "/p/atlas", name: "atlas" }]);
    expect(cb.seen.states).toEqual(["connecting", "ready"]);
  });

  test.each([
    ["signed out", 401, "Sign in to Korvel (Settings) to get answers."],
    ["refused", 503, "voice 503"],
  ])("a ticket %s fails with its sentence and opens no socket", async (_what, status, sentence) => {
    const made: string[] = [];
    const opening = openVoiceLink(undefined, "female", callbacks(), {
      fetch: ticketService(status, {}).f,
      socket: (url) => (made.push(url), new FakeSocket(url) as unknown as WebSocket),
    });
    await expect(opening).rejects.toThrow(sentence);
    expect(made).toEqual([]);
  });

  test("no service address, a socket that fails to open, and a service that never confirms", async () => {
    answer("api_url", null);
    await expect(openVoiceLink(undefined, "female", callbacks(), { fetch: ticketService().f })).rejects.toThrow(
      "Korvel's service address is missing.",
    );
    answer("api_url", "http://svc.test");

    let failing!: FakeSocket;
    const refused = openVoiceLink(undefined, "female", callbacks(), {
      fetch: ticketService().f,
      socket: (url) => (failing = new FakeSocket(url)) as unknown as WebSocket,
      player: () => new FakePlayer(),
    });
    await settled(() => expect(failing).toBeDefined());
    failing.onerror?.();
    await expect(refused).rejects.toThrow("voice connection failed");

    vi.useFakeTimers();
    let silent!: FakeSocket;
    const player = new FakePlayer();
    const waiting = openVoiceLink(undefined, "female", callbacks(), {
      fetch: ticketService().f,
      socket: (url) => (silent = new FakeSocket(url)) as unknown as WebSocket,
      player: () => player,
    });
    const outcome = waiting.catch((e: Error) => e.message);
    await settled(() => expect(silent).toBeDefined());
    silent.open();
    silent.say({ serverContent: { inputTranscription: { text: "early" } } }); // handled, but not the confirmation
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await outcome).toBe("voice did not start");
    expect(silent.closed).toBe(true);
    expect(player.closed).toBe(true);
  });
});

describe("voice link: a turn", () => {
  test("heard, spoken audio, said, done; then listening again once the audio has played", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { link, s, player, cb } = await opened();
    await link.listen();
    s.say({ serverContent: { inputTranscription: { text: " What's due" } } });
    s.say({ serverContent: { inputTranscription: { text: " today? " } } });
    s.say("not json at all");
    s.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: "AAAA" } }, { text: "no audio" }, { inlineData: { data: "BBBB" } }] } } });
    s.say({ serverContent: { outputTranscription: { text: "The deck " } } });
    s.say({ serverContent: { outputTranscription: { text: "is due. " } } });
    player.remaining = 1.2;
    s.say({ serverContent: { turnComplete: true } });
    expect(cb.seen.heard).toEqual(["What's due", "What's due today?"]);
    expect(cb.seen.said).toEqual(["The deck", "The deck is due."]);
    expect(player.played).toEqual(["AAAA", "BBBB"]);
    expect(cb.seen.done).toEqual([{ heard: "What's due today?", said: "The deck is due.", found: [], model: "gemini live" }]);
    expect(cb.seen.states).toEqual(["connecting", "ready", "listening", "speaking"]);
    player.remaining = 0.04;
    await vi.advanceTimersByTimeAsync(120);
    expect(cb.seen.states.at(-1)).toBe("listening");

    // the next user transcript starts a new turn
    s.say({ serverContent: { inputTranscription: { text: "And tomorrow?" } } });
    expect(cb.seen.heard.at(-1)).toBe("And tomorrow?");
  });

  test("a model that starts a sentence over is muted for the rest of the turn", async () => {
    const { s, player, cb } = await opened();
    s.say({ serverContent: { inputTranscription: { text: "status?" } } });
    s.say({ serverContent: { outputTranscription: { text: "The build on main is green. " } } });
    s.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: "AAAA" } }] } } });
    s.say({ serverContent: { outputTranscription: { text: "The build on main is green again." } } });
    s.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: "CCCC" } }] } } });
    s.say({ serverContent: { outputTranscription: { text: " More." } } });
    s.say({ serverContent: { turnComplete: true } });
    expect(player.played).toEqual(["AAAA"]);
    expect(player.stops).toBe(1);
    expect(cb.seen.done[0].said).toBe("The build on main is green.");
  });

  test("tool calls: steps, results in call order, the found items on the final card", async () => {
    answer("ask_sources", [
      { id: "local:/a.ts:3", keys: ["a.ts"], score: 0.5, source: { kind: "local", title: "a.ts", ref: "/a.ts" }, text: "code" },
      { id: "local:/b.ts:9", keys: ["b.ts"], score: 0.4, source: { kind: "local", title: "b.ts", ref: "/b.ts" }, text: "more" },
    ]);
    let release!: () => void;
    answer("promises", () => new Promise((ok) => (release = () => ok([{ id: "p1", sessionId: "", text: "send the deck", atMs: 1, status: "open", project: "atlas" }]))));
    answer("calls_list", []);
    const { s, cb } = await opened();
    s.say({ serverContent: { inputTranscription: { text: "what do I owe on atlas?" } } });
    s.say({ serverContent: { outputTranscription: { text: "Let me look." } } });
    s.say({
      toolCall: {
        functionCalls: [
          { id: "c1", name: "tasks", args: { project: "atlas" } },
          { id: "c2", name: "search", args: { query: "deck" } },
          { id: "c3" },
        ],
      },
    });
    expect(cb.seen.steps).toEqual(["Checking your tasks in atlas", "Searching for “deck”", "Checking your calls"]);
    await settled(() => expect(calls.some((c) => c.name === "ask_sources")).toBe(true));
    await settled(() => expect(release).toBeDefined());
    release(); // the first call ends last; the results still go in call order
    await settled(() => expect(s.sent.some((m) => m.toolResponse)).toBe(true));
    const responses = s.sent.find((m) => m.toolResponse).toolResponse.functionResponses;
    expect(responses.map((r: any) => [r.id, r.name])).toEqual([["c1", "tasks"], ["c2", "search"], ["c3", ""]]);
    expect(responses[1].response.results.map((r: any) => r.id)).toEqual(["local:/a.ts:3", "local:/b.ts:9"]);
    expect(responses[2].response).toEqual({ error: "No tool called " });

    s.say({ serverContent: { turnComplete: true } }); // the tool phase ends; the answer follows
    expect(cb.seen.done).toEqual([]);
    s.say({ serverContent: { outputTranscription: { text: "You owe the deck." } } });
    s.say({ serverContent: { turnComplete: true } });
    expect(cb.seen.said).toEqual(["Let me look.", "You owe the deck."]);
    const done = cb.seen.done[0];
    expect(done.heard).toBe("what do I owe on atlas?");
    expect(done.found.map((f: any) => f.id).sort()).toEqual(["local:/a.ts:3", "local:/b.ts:9", "p1"]);
  });

  test("a turn that ends after its tools with nothing said is reported unanswered, once", async () => {
    answer("calls_list", []);
    const { s, cb } = await opened();
    s.say({ serverContent: { inputTranscription: { text: "any calls?" } } });
    s.say({ toolCall: { functionCalls: [{ id: "c1", name: "calls", args: {} }] } });
    await settled(() => expect(s.sent.some((m) => m.toolResponse)).toBe(true));
    s.say({ serverContent: { turnComplete: true } }); // the tool phase ends: an answer may still follow
    expect(cb.seen.unanswered).toBe(0);
    s.say({ serverContent: { turnComplete: true } }); // it does not
    expect(cb.seen.unanswered).toBe(1);
    expect(cb.seen.done).toEqual([]);
  });

  test("a link closed while its tools run sends no results", async () => {
    let release!: () => void;
    answer("ask_sources", () => new Promise((ok) => (release = () => ok([]))));
    const { link, s } = await opened();
    s.say({ toolCall: { functionCalls: [{ id: "c1", name: "search", args: { query: "x" } }] } });
    await settled(() => expect(release).toBeDefined());
    link.close();
    release();
    await tick();
    await tick();
    expect(s.sent.some((m) => m.toolResponse)).toBe(false);
  });
});

describe("voice link: the microphone", () => {
  test("chunks are held back while the answer plays and for 350 ms after", async () => {
    const { link, s, player } = await opened();
    emit("voice-audio", "before-listening");
    await link.listen();
    emit("voice-audio", "one");
    player.remaining = 0.5;
    emit("voice-audio", "echo"); // dropped; the guard runs from now
    player.remaining = 0;
    now += 349;
    emit("voice-audio", "still-echo");
    now += 1;
    emit("voice-audio", "two");
    expect(s.audio()).toEqual(["one", "two"]);
  });

  test("the silence tail follows the stop once; an end without a stop sends nothing", async () => {
    const { link, s, mic, cb } = await opened();
    emit("voice-ended", null);
    expect(s.audio()).toEqual([]);
    await link.listen();
    await link.listen(); // already listening: the microphone is not asked again
    expect(mic.starts).toBe(1);
    emit("voice-audio", "a");
    link.stop();
    expect(mic.stops).toBe(1);
    expect(cb.seen.states.at(-1)).toBe("ready"); // nothing was heard
    emit("voice-audio", "b"); // what the microphone still delivers goes out
    emit("voice-ended", null);
    emit("voice-ended", null);
    expect(s.audio()).toEqual(["a", "b", SILENCE_TAIL]);
    expect(SILENCE_TAIL.length).toBe(38_400);
    expect(atob(SILENCE_TAIL).length).toBe(28_800);
  });

  test("stop after something was heard is thinking; hush silences and mutes the turn; close ends it all", async () => {
    const { link, s, player, cb, mic } = await opened();
    await link.listen();
    s.say({ serverContent: { inputTranscription: { text: "hello" } } });
    link.stop();
    expect(cb.seen.states.at(-1)).toBe("thinking");
    s.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: "AAAA" } }] } } });
    expect(cb.seen.states.at(-1)).toBe("speaking");
    link.hush();
    expect(player.stops).toBe(1);
    expect(cb.seen.states.at(-1)).toBe("ready");
    s.say({ serverContent: { modelTurn: { parts: [{ inlineData: { data: "BBBB" } }] } } });
    expect(player.played).toEqual(["AAAA"]);
    await link.listen();
    link.close();
    expect(mic.stops).toBe(2);
    expect(player.closed).toBe(true);
    expect(s.closed).toBe(true);
    emit("voice-audio", "late");
    expect(s.audio()).toEqual([]);
    await link.listen(); // a closed link never listens again
    expect(mic.starts).toBe(2);
  });

  test("the service closing the socket reports closed once and closes the player", async () => {
    const { s, player, cb } = await opened();
    s.close();
    await tick();
    expect(cb.seen.states.filter((x) => x === "closed")).toHaveLength(1);
    expect(player.closed).toBe(true);
  });

  test("the service dropping the link while the microphone is on turns it off, once", async () => {
    const { link, s, mic, cb } = await opened();
    await link.listen();
    s.close();
    await tick();
    expect([mic.starts, mic.stops]).toEqual([1, 1]);
    expect(cb.seen.states.at(-1)).toBe("closed");
    link.stop(); // letting go afterwards asks nothing more
    link.close();
    emit("voice-audio", "late");
    expect(mic.stops).toBe(1);
    expect(s.audio()).toEqual([]);
  });

  test("a link closed while its microphone starts turns the microphone off again", async () => {
    let started!: () => void;
    const { link, mic } = await opened({ micStart: () => new Promise<void>((ok) => (started = ok)) });
    const listening = link.listen();
    await settled(() => expect(started).toBeDefined());
    link.close();
    started();
    await listening;
    expect([mic.starts, mic.stops]).toEqual([1, 1]);
  });

  test("a microphone that cannot start fails listen with its sentence", async () => {
    const { link, cb } = await opened({ micFails: "Voice is off. Turn on Talk to Korvel in Settings." });
    await expect(link.listen()).rejects.toThrow("Voice is off. Turn on Talk to Korvel in Settings.");
    expect(cb.seen.states.at(-1)).toBe("ready");
  });
});

describe("voice helpers", () => {
  test.each([
    ["The build on main is green. The build on main is green again.", true],
    ["The build on main is green! the BUILD, on main: is green?", true],
    ["Das Büro in Köln ist zu. Das Büro in Köln ist offen.", true],
    ["The build is green. The build is red.", false], // four words: never compared
    ["One two three four five six. One two three four six five.", false],
    ["One two three four five.One two three four five", true],
    ["", false],
  ])("repeatsItself(%j) is %s", (text, expected) => {
    expect(repeatsItself(text)).toBe(expected);
  });

  test("the audio queue schedules 24 kHz buffers back to back and stops them all", () => {
    let time = 5;
    const started: { at: number; length: number; rate: number; first: number; stopped: boolean }[] = [];
    const ctx = {
      state: "suspended",
      resumed: 0,
      get currentTime() {
        return time;
      },
      destination: {},
      resume() {
        this.resumed++;
        return Promise.resolve();
      },
      close: vi.fn(() => Promise.resolve()),
      createBuffer(_ch: number, length: number, rate: number) {
        const data = new Float32Array(length);
        return { duration: length / rate, getChannelData: () => data, length, rate };
      },
      createBufferSource() {
        const src: any = {
          connect() {},
          start(at: number) {
            src.entry = { at, length: src.buffer.length, rate: src.buffer.rate, first: src.buffer.getChannelData(0)[0], stopped: false };
            started.push(src.entry);
          },
          stop() {
            src.entry.stopped = true;
          },
        };
        return src;
      },
    };
    let made = 0;
    const q = new AudioQueue(() => (made++, ctx as unknown as AudioContext));
    expect(q.left()).toBe(0);
    const samples = new Int16Array(2400).fill(-16384); // 0.1 s
    const b64 = btoa(String.fromCharCode(...new Uint8Array(samples.buffer)) + "\x01"); // an odd last byte is dropped
    q.play(b64);
    q.play(b64);
    expect(made).toBe(1);
    expect(ctx.resumed).toBe(2);
    expect(started.map((s) => [s.length, s.rate, s.first])).toEqual([
      [2400, 24_000, -0.5],
      [2400, 24_000, -0.5],
    ]);
    expect(started[0].at).toBeCloseTo(5.02);
    expect(started[1].at).toBeCloseTo(5.12); // right after the first, not 20 ms after now
    time = 5.1;
    expect(q.left()).toBeCloseTo(0.12);
    time = 6;
    q.play(b64); // after a gap, the lead again from now
    expect(started[2].at).toBeCloseTo(6.02);
    q.close();
    expect(started.map((s) => s.stopped)).toEqual([true, true, true]);
    expect(ctx.close).toHaveBeenCalled();
    expect(q.left()).toBe(0);
  });
});

