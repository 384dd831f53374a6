// A spoken conversation with the answering service: one websocket per link, opened with
// a one-time ticket. The application's microphone reaches us as "voice-audio" events and
// goes out as it comes; the spoken answer is played back to back on the audio clock; the
// model's tool calls run here with the typed agent's tools.
import { callCommand, callDirect, listenEvent, serviceUrl } from "../../bridge/bridge";
import { voiceSocketUrl, voiceTicket } from "../../bridge/service";
import { agentContext, britishDate, runTool, toolStep, type Evidence, type Registry } from "../../agent/agent";

export type VoiceState = "connecting" | "ready" | "listening" | "thinking" | "speaking" | "closed";

/** What a finished spoken turn hands the page. */
export type VoiceTurn = { heard: string; said: string; found: Evidence[]; model: string };

export type VoiceCallbacks = {
  state: (s: VoiceState) => void;
  heard: (text: string) => void;
  said: (text: string) => void;
  step: (text: string) => void;
  done: (turn: VoiceTurn) => void;
  /** A turn ended with nothing said (after a tool step, say): what the page shows for it ends. */
  unanswered: () => void;
};

export const VOICE_MODEL = "gemini live";
export const SETUP_WAIT_MS = 10_000;
export const ECHO_GUARD_MS = 350;
export const PLAYOUT_CHECK_MS = 120;
/** 0.9 s of silence at 16 kHz, 16-bit mono, in Base64: lets the model hear that the user stopped. */
export const SILENCE_TAIL = "A".repeat(38_400);
const PLAYBACK_RATE = 24_000;
const PLAYBACK_LEAD_S = 0.02;
const PLAYED_OUT_S = 0.05;

/** The answer's audio player: 24 kHz mono buffers scheduled back to back. */
export interface Player {
  play(base64: string): void;
  /** Seconds of audio still scheduled (0 before the first play). */
  left(): number;
  stop(): void;
  close(): void;
}

export class AudioQueue implements Player {
  private ctx?: AudioContext;
  private end = 0;
  private playing = new Set<AudioBufferSourceNode>();

  constructor(private readonly make: () => AudioContext = () => new AudioContext()) {}

  play(base64: string): void {
    const ctx = (this.ctx ??= this.make());
    if (ctx.state === "suspended") void ctx.resume().catch(() => {});
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const count = bytes.length >> 1; // an odd last byte is no sample
    if (count === 0) return;
    const view = new DataView(bytes.buffer, bytes.byteOffset, count * 2);
    const buffer = ctx.createBuffer(1, count, PLAYBACK_RATE);
    const channel = buffer.getChannelData(0);
    for (let i = 0; i < count; i++) channel[i] = view.getInt16(i * 2, true) / 32768;
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    const start = Math.max(this.end, ctx.currentTime + PLAYBACK_LEAD_S);
    source.start(start);
    this.end = start + buffer.duration;
    this.playing.add(source);
    source.onended = () => this.playing.delete(source);
  }

  left(): number {
    return this.ctx ? Math.max(0, this.end - this.ctx.currentTime) : 0;
  }

  stop(): void {
    for (const source of this.playing) {
      try {
        source.stop();
      } catch {
        // a source that never started or already ended
      }
    }
    this.playing.clear();
    this.end = 0;
  }

  close(): void {
    this.stop();
    void this.ctx?.close().catch(() => {});
    this.ctx = undefined;
  }
}

/**
 * True when two sentences of the text open with the same five words: the live model
 * sometimes starts its answer over, and the rest of such a turn is not worth hearing.
 */
export function repeatsItself(text: string): boolean {
  const seen = new Set<string>();
  for (const sentence of text.split(/[.!?]\s*/)) {
    const words = sentence.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
    if (words.length < 5) continue;
    const opening = words.slice(0, 5).join(" ");
    if (seen.has(opening)) return true;
    seen.add(opening);
  }
  return false;
}

type FunctionCall = { id?: unknown; name?: unknown; args?: unknown };

/** What the link needs from the world; tests replace any of it. */
export type VoiceDeps = {
  socket?: (url: string) => WebSocket;
  player?: () => Player;
  fetch?: typeof fetch;
  now?: () => number;
  /** The application's microphone: `voice_start` (its failure is the sentence to show) and `voice_stop`. */
  startMic?: () => Promise<unknown>;
  stopMic?: () => void;
};

function record(v: unknown): Record<string, unknown> | undefined {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

/** One voice connection. Made only by `openVoiceLink`. */
export class VoiceLink {
  private heard = "";
  private said = "";
  private rawSaid = "";
  private found: Evidence[] = [];
  private readonly registry: Registry = new Map();
  private newTurn = true;
  private muted = false;
  private toolPhase = false;
  private listening = false;
  private flushing = false;
  private closed = false;
  private speaking = false;
  private echoGuardUntil = 0;
  private playout?: ReturnType<typeof setTimeout>;
  private unsubscribe: (() => void)[] = [];

  /** @internal */
  constructor(
    private readonly socket: WebSocket,
    private readonly player: Player,
    private readonly cb: VoiceCallbacks,
    private readonly base: string,
    private readonly deps: VoiceDeps,
  ) {}

  get isClosed(): boolean {
    return this.closed;
  }

  /** Turns the microphone on; fails with `voice_start`'s sentence. */
  async listen(): Promise<void> {
    if (this.closed || this.listening) return;
    await (this.deps.startMic ?? (() => callDirect("voice_start")))();
    if (this.closed) {
      this.stopMic(); // closed while the microphone started: it must not stay on
      return;
    }
    this.listening = true;
    if (!this.speaking) this.cb.state("listening");
  }

  /** Turns the microphone off; the silence tail follows once its last audio has arrived. */
  stop(): void {
    if (!this.listening) return;
    this.listening = false;
    this.flushing = true;
    this.stopMic();
    if (!this.speaking) this.cb.state(this.newTurn ? "ready" : "thinking");
  }

  /** Silences the answer: what the model still says in this turn is dropped. */
  hush(): void {
    this.player.stop();
    this.muted = true;
    this.speaking = false;
    if (!this.closed) this.cb.state(this.listening ? "listening" : "ready");
  }

  close(): void {
    if (this.listening) this.stopMic();
    this.listening = false;
    this.flushing = false;
    this.markClosed(false);
    try {
      this.socket.close();
    } catch {
      // a socket that cannot close is gone anyway
    }
  }

  private stopMic(): void {
    (this.deps.stopMic ?? (() => void callCommand("voice_stop")))(); // its failure changes nothing
  }

  /** @internal the socket went away (either side): nothing more is sent or played, and the
   *  microphone stops, since nothing would carry what it hears. */
  markClosed(report: boolean): void {
    const was = this.closed;
    this.closed = true;
    if (this.listening) this.stopMic();
    this.listening = false;
    this.flushing = false;
    clearTimeout(this.playout);
    this.player.close();
    for (const end of this.unsubscribe.splice(0)) end();
    if (report && !was) this.cb.state("closed");
  }

  /** @internal */
  subscribe(): void {
    this.unsubscribe.push(
      listenEvent("voice-audio", (payload) => this.onAudio(payload)),
      listenEvent("voice-ended", () => this.onAudioEnded()),
    );
  }

  /** @internal the microphone's 100 ms chunks, held back while the answer plays (echo). */
  onAudio(payload: unknown): void {
    if (typeof payload !== "string" || !(this.listening || this.flushing)) return;
    const now = (this.deps.now ?? Date.now)();
    if (this.player.left() > 0) {
      this.echoGuardUntil = now + ECHO_GUARD_MS;
      return;
    }
    if (now < this.echoGuardUntil) return;
    this.send({ realtimeInput: { audio: { data: payload } } });
  }

  /** @internal */
  onAudioEnded(): void {
    if (!this.flushing) return;
    this.flushing = false;
    this.send({ realtimeInput: { audio: { data: SILENCE_TAIL } } });
  }

  private send(message: unknown): void {
    if (this.closed || this.socket.readyState !== WebSocket.OPEN) return;
    try {
      this.socket.send(JSON.stringify(message));
    } catch {
      // the close that follows says the rest
    }
  }

  /** @internal one text of the service. */
  handle(m: Record<string, unknown>): void {
    const content = record(m.serverContent);
    if (content) {
      const input = record(content.inputTranscription);
      if (input && typeof input.text === "string") this.onHeard(input.text);
      const output = record(content.outputTranscription);
      if (output && typeof output.text === "string") this.onSaid(output.text);
      if (content.interrupted === true) {
        this.player.stop();
        this.muted = false;
      }
      const turn = record(content.modelTurn);
      for (const part of Array.isArray(turn?.parts) ? turn.parts : []) {
        const data = record(record(part)?.inlineData)?.data;
        if (typeof data !== "string" || this.muted) continue;
        try {
          this.player.play(data);
        } catch (e) {
          console.error("korvel: answer audio could not be played", e); // the transcript still shows
          continue;
        }
        if (!this.speaking) {
          this.speaking = true;
          this.cb.state("speaking");
        }
      }
    }
    const calls = record(m.toolCall)?.functionCalls;
    if (Array.isArray(calls) && calls.length > 0) void this.runCalls(calls.map((c) => record(c) ?? {}));
    if (content?.turnComplete === true) this.onTurnComplete();
  }

  private onHeard(piece: string): void {
    if (this.newTurn) {
      this.newTurn = false;
      this.heard = this.said = this.rawSaid = "";
      this.found = [];
      this.muted = false;
    }
    this.heard += piece;
    this.cb.heard(this.heard.trim());
  }

  private onSaid(piece: string): void {
    if (this.muted) return;
    this.rawSaid += piece;
    if (repeatsItself(this.rawSaid)) {
      this.muted = true;
      this.player.stop();
      return;
    }
    this.said += piece;
    if (!this.toolPhase) this.cb.said(this.said.trim());
  }

  private async runCalls(calls: FunctionCall[]): Promise<void> {
    this.toolPhase = true;
    this.said = "";
    const named = calls.map((c) => ({
      id: c.id,
      name: typeof c.name === "string" ? c.name : "",
      args: record(c.args) ?? {},
    }));
    for (const call of named) this.cb.step(toolStep(call));
    const ctx = { base: this.base, todayText: britishDate(), fetch: this.deps.fetch ?? ((...a: Parameters<typeof fetch>) => fetch(...a)) };
    const results = await Promise.all(
      named.map(async (call) => {
        const before = new Set(this.registry.keys());
        let result: unknown;
        try {
          result = await runTool(call, this.registry, ctx);
        } catch (e) {
          result = { error: e instanceof Error ? e.message : String(e) };
        }
        for (const [id, item] of this.registry)
          if (!before.has(id) && !this.found.some((f) => f.id === id)) this.found.push(item);
        return result;
      }),
    );
    if (this.closed) return;
    this.send({
      toolResponse: {
        functionResponses: named.map((call, i) => ({ id: call.id, name: call.name, response: results[i] })),
      },
    });
  }

  private onTurnComplete(): void {
    if (this.toolPhase) {
      this.toolPhase = false; // the answer comes in the next turn
      this.said = "";
      return;
    }
    this.muted = false;
    if (this.said.trim() === "") {
      this.newTurn = true;
      this.cb.unanswered();
      if (!this.speaking) this.cb.state(this.listening ? "listening" : "ready");
      return;
    }
    const turn: VoiceTurn = { heard: this.heard.trim(), said: this.said.trim(), found: [...this.found], model: VOICE_MODEL };
    this.newTurn = true;
    this.cb.done(turn);
    clearTimeout(this.playout);
    const check = () => {
      if (this.closed) return;
      if (this.player.left() > PLAYED_OUT_S) {
        this.playout = setTimeout(check, PLAYOUT_CHECK_MS);
        return;
      }
      this.speaking = false;
      if (this.newTurn) this.cb.state(this.listening ? "listening" : "ready");
    };
    check();
  }
}

/**
 * Opens a voice connection: a ticket, the websocket, the set-up message, and the service's
 * confirmation within 10 seconds. Fails with a sentence the page can show.
 */
export async function openVoiceLink(
  focus: string | undefined,
  voice: string,
  cb: VoiceCallbacks,
  deps: VoiceDeps = {},
): Promise<VoiceLink> {
  cb.state("connecting");
  const base = await serviceUrl();
  const ticket = await voiceTicket(deps.fetch);
  const url = await voiceSocketUrl(ticket);
  let socket: WebSocket;
  try {
    socket = deps.socket ? deps.socket(url) : new WebSocket(url);
  } catch {
    throw new Error("voice connection failed");
  }
  const link = new VoiceLink(socket, (deps.player ?? (() => new AudioQueue()))(), cb, base, deps);

  await new Promise<void>((ok, fail) => {
    let opened = false;
    let settled = false;
    const settle = (error?: string) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error === undefined) return ok();
      link.close();
      fail(new Error(error));
    };
    const timer = setTimeout(() => settle("voice did not start"), SETUP_WAIT_MS);
    socket.onerror = () => {
      if (!opened) settle("voice connection failed");
    };
    socket.onclose = () => {
      link.markClosed(true);
      settle(opened ? "voice did not start" : "voice connection failed");
    };
    socket.onmessage = (e: MessageEvent) => {
      let m: Record<string, unknown> | undefined;
      try {
        m = typeof e.data === "string" ? record(JSON.parse(e.data)) : undefined;
      } catch {
        return; // not JSON: ignored
      }
      if (!m) return;
      const setup = m.setupComplete;
      if (setup !== undefined && setup !== null && setup !== false && setup !== "") settle();
      link.handle(m);
    };
    socket.onopen = () => {
      opened = true;
      void agentContext(focus).then(
        (context) => {
          if (!link.isClosed) socket.send(JSON.stringify({ setup: { context, voice } }));
        },
        () => settle("voice did not start"),
      );
    };
  });
  link.subscribe();
  cb.state("ready");
  return link;
}
