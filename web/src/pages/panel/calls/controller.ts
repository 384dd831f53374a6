// The page's end of a call: owns LiveCallState, the live link and the per-call memory.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { callCommand, callDirect, errorText, listenEvent, serviceUrl, fetchWithin, promiseCheck, store } from "../../../bridge";
import type { ActionDraft, ArgsOf, CallDetail, CommandName, Task, ScreenReading } from "../../../bridge";
import { askAgent, runId } from "../../../agent/agent";
import { readKey, writeKey } from "../pageStorage";
import {
  catchUpLine, DISCLOSURE, initialLiveState, isDuplicate, liveAnswerPrompt, liveReducer, readServerMessage, speakerLabel,
  type LiveAction, type LiveCallState, type LiveCard, type Recent, type ServerMessage,
} from "./liveState";

export const NOT_READY = "Korvel's local service isn't ready. Open Settings and try again. This call has not been captured.";
export const NO_KEY = "Add your transcription key in Settings before starting a call.";
const NO_START = "Could not start listening. Check microphone and screen access, then try again.";
const PROMISES_CHECKED = "korvel.promises-checked-v1";

/** A command whose failure the page only logs: its answer, or nothing (undefined) on any failure. */
const forgiving = <N extends CommandName>(name: N) => (...args: ArgsOf<N>) => callCommand(name, ...args);

/** A command whose failure sentence the page shows: its answer (null for nothing), or that failure. */
const direct = <N extends CommandName>(name: N) => (...args: ArgsOf<N>) => callDirect(name, ...args);

/** The application's commands a call sends, through the bridge; tests hand in their own. */
const bridgeCommands = {
  session_connected: forgiving("session_connected"),
  session_send: direct("session_send"),
  capture_start: direct("capture_start"),
  capture_stop: forgiving("capture_stop"),
  capture_keep: forgiving("capture_keep"),
  capture_share: forgiving("capture_share"),
  set_keep: forgiving("set_keep"),
  consent_shown: forgiving("consent_shown"),
  consent_told: forgiving("consent_told"),
  consent_objected: direct("consent_objected"),
  delete_call: direct("delete_call"),
  scan: forgiving("scan"),
  wrong: forgiving("wrong"),
  promises: forgiving("promises"),
  promise_add: forgiving("promise_add"),
  promise_dismiss: forgiving("promise_dismiss"),
  call_detail: forgiving("call_detail"),
};

/** Every command a call sends, typed as the page contract declares it. */
export type CallCommands = typeof bridgeCommands;

export interface LiveLink {
  send(msg: Record<string, unknown>): void;
  close(): void;
}

/** How long the page may spend on the service's messages in one go before it lets the page breathe. */
export const MESSAGE_SLICE_MS = 40;

/** Where the link reads the time and puts off the rest of a burst; the page's own by default. */
export interface Pacing {
  now: () => number;
  later: (fn: () => void) => void;
  sliceMs: number;
}
const pagePacing: Pacing = { now: () => performance.now(), later: (fn) => void setTimeout(fn, 0), sliceMs: MESSAGE_SLICE_MS };

/**
 * Subscribes to `panel`, polls `session_connected` every 500 ms, sends with `session_send` (both from `commands`).
 * Messages are read and handled in arrival order, at most `sliceMs` at a time: a burst that
 * arrives in one go (the application hands a page everything that piled up in one script)
 * is finished in later turns of the event loop, so the page keeps drawing and answering.
 */
export function openLiveLink(
  onMessage: (m: ServerMessage) => void,
  onConnected: (on: boolean) => void,
  onSendError: (text: string) => void = () => {},
  pacing: Pacing = pagePacing,
  commands: Pick<CallCommands, "session_connected" | "session_send"> = bridgeCommands,
): LiveLink {
  let closed = false;
  let last = false;
  const inbox: unknown[] = [];
  let next = 0; // the first payload of `inbox` not yet handled
  let sliceStart: number | undefined;
  let resuming = false;
  const pump = () => {
    if (sliceStart === undefined) {
      sliceStart = pacing.now();
      queueMicrotask(() => { sliceStart = undefined; }); // the turn ends: the next one has its own slice
    }
    while (!closed && next < inbox.length && pacing.now() - sliceStart < pacing.sliceMs) {
      const m = readServerMessage(inbox[next++]);
      try {
        if (m) onMessage(m);
      } catch (e) {
        console.error("korvel: a message of the call failed", e); // the messages after it still count
      }
    }
    if (next === inbox.length || closed) {
      inbox.length = 0;
      next = 0;
    } else if (!resuming) {
      resuming = true;
      pacing.later(() => {
        resuming = false;
        pump();
      });
    }
  };
  const unlisten = listenEvent("panel", (payload) => {
    if (closed) return;
    inbox.push(payload);
    if (!resuming) pump();
  });
  const poll = async () => {
    const on = await commands.session_connected();
    if (closed || typeof on !== "boolean" || on === last) return;
    last = on;
    onConnected(on);
  };
  void poll();
  const timer = setInterval(() => void poll(), 500);
  return {
    // A refused send (the link already ended) is shown with the command's own sentence.
    send: (msg) => void commands.session_send({ msg: JSON.stringify(msg) }).catch((e) => onSendError(errorText(e))),
    close() {
      closed = true;
      clearInterval(timer);
      unlisten();
    },
  };
}

/** The promise check: the service's verdict, or nothing on any failure. */
async function checkPromise(context: string): Promise<{ promise: boolean; task: string } | undefined> {
  try {
    return await promiseCheck(context);
  } catch {
    return undefined;
  }
}

function contextLines(segments: readonly { speaker: string; name?: string | null; text: string }[], promiseText: string): string {
  return [...segments.slice(-6).map((s) => speakerLabel(s) + ": " + s.text), "Me: " + promiseText].join("\n");
}

/** The one-time recheck of call promises after the page starts. */
export async function recheckCallPromises(
  commands: Pick<CallCommands, "promises" | "call_detail" | "promise_add" | "promise_dismiss"> = bridgeCommands,
  check: (context: string) => Promise<{ promise: boolean; task: string } | undefined> = checkPromise,
): Promise<void> {
  if (readKey(PROMISES_CHECKED) !== null) return;
  const open = ((await commands.promises()) ?? []).filter((p) => p.status === "open" && p.sessionId);
  const details = new Map<string, CallDetail | undefined>();
  let checked = 0;
  for (const p of open) {
    if (!details.has(p.sessionId)) details.set(p.sessionId, await commands.call_detail({ id: p.sessionId }));
    const segs = (details.get(p.sessionId)?.segments ?? []).filter((s) => s.startMs <= p.atMs);
    const verdict = await check(contextLines(segs, p.text));
    if (!verdict) return; // runs again at the next start
    checked++;
    if (verdict.promise) await commands.promise_add({ id: p.id, text: verdict.task, dueAt: null, sessionId: p.sessionId });
    else await commands.promise_dismiss({ id: p.id });
  }
  writeKey(PROMISES_CHECKED, "1");
  if (checked > 0) await store.refreshPromises?.();
}

/** Whether the local service can take a call: nothing when it can, else the sentence that says why not. */
async function serviceHealth(): Promise<string | undefined> {
  try {
    const res = await fetchWithin(fetch, (await serviceUrl()) + "/health", { method: "GET" }, 2500);
    if (!res.ok) return NOT_READY;
    const body = (await res.json().catch(() => undefined)) as { transcriptionConfigured?: unknown } | undefined;
    if (body === undefined) return NOT_READY;
    return body?.transcriptionConfigured === true ? undefined : NO_KEY;
  } catch {
    return NOT_READY;
  }
}

export interface BeginChoice {
  recordVideo: boolean;
  microphoneOnly: boolean;
  project?: string;
  projectName?: string;
}

/** The page's time: the wall clock and the one-shot timers of the undo window. */
export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): ReturnType<typeof setTimeout>;
  clearTimeout(timer: ReturnType<typeof setTimeout>): void;
}

/** What a live call reaches outside the page; tests hand in stand-ins. */
export interface LiveCallDeps {
  clock: Clock;
  openLink: typeof openLiveLink;
  health: () => Promise<string | undefined>;
  ask: typeof askAgent;
  checkPromise: (context: string) => Promise<{ promise: boolean; task: string } | undefined>;
  newId: () => string;
  commands: CallCommands;
}

const realDeps: LiveCallDeps = {
  clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) },
  openLink: openLiveLink,
  health: serviceHealth,
  ask: askAgent,
  checkPromise,
  newId: runId,
  commands: bridgeCommands,
};

/** How long a dismissed draft can still be brought back before the service hears of it. */
export const UNDO_MS = 8000;

/**
 * What the calling views hold: a copy of the store's own properties (its actions, with `get` and
 * `subscribe`) and the state they render. A copy leaves out the store's `#` fields and its methods,
 * so `dispose` stays with the page that made the store.
 */
export type LiveCallController = Omit<LiveCallStore, "dispose"> & {
  state: LiveCallState;
  status: LiveCallState["status"];
};

/**
 * One panel's calls: the state the views read (`get`/`subscribe`), the link while a call runs, and
 * its memory. Each action is a public arrow property, so the views hold it unbound; everything
 * else is a `#` field or a method, which the views never see.
 */
export class LiveCallStore {
  #state: LiveCallState = initialLiveState;
  readonly #subs = new Set<() => void>();
  readonly #deps: LiveCallDeps;
  #sessionId = "";
  #project: { path: string; name: string } | undefined;
  readonly #handled = new Set<string>();
  #recent: Recent[] = [];
  #reading: ScreenReading | undefined;
  readonly #dismissals = new Map<string, ReturnType<typeof setTimeout>>();
  readonly #objectedSessions = new Set<string>();
  #link: LiveLink | undefined;
  #beginning = false;

  constructor(deps: Partial<LiveCallDeps> = {}) {
    this.#deps = { ...realDeps, ...deps };
  }

  get = (): LiveCallState => this.#state;

  subscribe = (fn: () => void): (() => void) => {
    this.#subs.add(fn);
    return () => this.#subs.delete(fn);
  };

  private dispatch(a: LiveAction): void {
    const next = liveReducer(this.#state, a);
    if (next === this.#state) return;
    this.#state = next;
    for (const fn of [...this.#subs]) fn();
  }

  private now(): number {
    return this.#deps.clock.now();
  }

  private send(msg: Record<string, unknown>): void {
    this.#link?.send(msg);
  }

  private clearCall(): void {
    this.#sessionId = "";
    this.#project = undefined;
    this.#handled.clear();
    this.#recent = [];
    this.#reading = undefined;
  }

  /** The page is going away: the link closes and pending dismissals are never sent. */
  dispose(): void {
    this.#link?.close();
    for (const t of this.#dismissals.values()) this.#deps.clock.clearTimeout(t);
    this.#dismissals.clear();
  }

  private async runPromiseCheck(p: Task): Promise<void> {
    const verdict = await this.#deps.checkPromise(contextLines(this.#state.segments, p.text));
    if (!verdict || this.#objectedSessions.has(p.sessionId)) return;
    if (!verdict.promise) {
      this.dispatch({ type: "dropPromise", id: p.id });
      void this.#deps.commands.promise_dismiss({ id: p.id });
    } else {
      this.dispatch({ type: "promise", promise: { ...p, text: verdict.task } });
      void this.#deps.commands.promise_add({ id: p.id, text: verdict.task, dueAt: p.dueAt ?? null, sessionId: p.sessionId || null });
    }
  }

  private async answerLive(card: LiveCard): Promise<void> {
    const kind = card.kind ?? "question";
    const finals = this.#state.segments.filter((s) => s.isFinal);
    const prompt = liveAnswerPrompt(card, finals, this.#project?.name, this.#reading?.summary || undefined);
    const settleFor = () => !(card.sessionId && card.sessionId !== this.#sessionId);
    try {
      const answer = await this.#deps.ask(prompt, { focus: this.#project?.name, turns: 4 });
      if (!settleFor()) return;
      const usable = answer.sentences.length > 0 && (kind === "ask" || answer.confidence !== "unsure");
      if (usable) {
        this.dispatch({
          type: "card",
          card: {
            ...card, topic: answer.topic, status: "ready", answer: answer.sentences.map((s) => s.text).join(" "),
            sentences: answer.sentences, sources: answer.sources, confidence: answer.confidence, how: answer.how,
          },
        });
      } else if (kind === "ask") {
        this.dispatch({ type: "card", card: { ...card, status: "ready", answer: "Nothing in your sources answers that.", confidence: "unsure" } });
      } else this.dispatch({ type: "drop", id: card.id });
    } catch {
      if (!settleFor()) return;
      if (kind === "ask") this.dispatch({ type: "card", card: { ...card, status: "failed" } });
      else this.dispatch({ type: "drop", id: card.id });
    }
  }

  private onMessage(m: ServerMessage): void {
    if (m.t === "reading") this.#reading = m.reading;
    if (m.t === "card" && m.card.question) {
      if (this.#handled.has(m.card.id)) return;
      this.#handled.add(m.card.id);
      const kind = m.card.kind ?? "question";
      if (kind !== "ask") {
        if (isDuplicate(m.card.question, this.#recent, this.now())) return;
        this.#recent = [...this.#recent.slice(-20), { text: m.card.question, at: this.now() }];
      }
      const card: LiveCard = { ...m.card, atMs: this.now() - this.#state.startedAt, status: "fetching" };
      if (kind !== "claim") this.dispatch({ type: "card", card });
      void this.answerLive(card);
      return;
    }
    if (m.t === "card" && this.#handled.has(m.card.id)) return;
    this.dispatch({ type: "msg", msg: m, now: this.now() });
    if (m.t === "promise") void this.runPromiseCheck(m.promise);
    if (m.t === "status" && m.status === "ended" && this.#state.status === "live") this.stop();
  }

  start = (): void => this.dispatch({ type: "arm" });

  cancel = (): void => this.dispatch({ type: "finish" });

  recheckPromises = (): void => void recheckCallPromises(this.#deps.commands, this.#deps.checkPromise);

  begin = async (c: BeginChoice): Promise<void> => {
    if (this.#state.status !== "arming" || this.#beginning) return;
    this.#beginning = true;
    try {
      const keep = this.#state.keep;
      const unready = await this.#deps.health();
      if (unready) return this.dispatch({ type: "startFailed", error: unready });
      let id: string | null;
      try {
        id = await this.#deps.commands.capture_start({
          share: false, keep, recordVideo: c.recordVideo, microphoneOnly: c.microphoneOnly,
          ...(c.projectName ? { project: c.projectName } : {}),
        });
      } catch (e) {
        return this.dispatch({ type: "startFailed", error: errorText(e) });
      }
      if (!id) return this.dispatch({ type: "startFailed", error: NO_START });
      this.clearCall();
      this.#sessionId = id;
      this.#project = c.project && c.projectName ? { path: c.project, name: c.projectName } : undefined;
      this.dispatch({ type: "begin", microphoneOnly: c.microphoneOnly, now: this.now() });
      if (!keep) void this.#deps.commands.set_keep({ keep: false, sessionId: id });
      void this.#deps.commands.consent_shown({ id, disclosure: DISCLOSURE });
      this.#link?.close();
      this.#link = this.#deps.openLink(
        (m) => this.onMessage(m),
        (on) => this.dispatch({ type: "conn", on }),
        (text) => this.dispatch({ type: "sys", text }),
        undefined,
        this.#deps.commands,
      );
    } finally {
      this.#beginning = false;
    }
  };

  stop = (): void => {
    void this.#deps.commands.capture_stop();
    this.send({ t: "bye" });
    this.dispatch({ type: "stop" });
  };

  told = (): void => {
    this.dispatch({ type: "told", at: new Date(this.now()).toISOString() });
    void this.#deps.commands.consent_told({ id: this.#sessionId });
  };

  objected = async (): Promise<void> => {
    const id = this.#sessionId;
    if (this.#state.status !== "live" || !id || this.#objectedSessions.has(id)) return;
    this.#objectedSessions.add(id);
    await this.#deps.commands.capture_keep({ keep: false });
    this.send({ t: "keep", keep: false });
    this.send({ t: "bye" });
    this.#link?.close();
    this.#link = undefined;
    await this.#deps.commands.capture_stop();
    // What could not be deleted is shown, never covered by "everything is deleted".
    const leftBehind: string[] = [];
    try {
      const done = await this.#deps.commands.delete_call({ id });
      if (done !== true) leftBehind.push("The call's notes, transcript and recording could not be deleted.");
    } catch (e) {
      leftBehind.push("The call's notes, transcript and recording could not be deleted: " + errorText(e));
    }
    try {
      await this.#deps.commands.consent_objected({ id });
    } catch (e) {
      leftBehind.push("The objection could not be recorded: " + errorText(e));
    }
    this.clearCall();
    this.dispatch({ type: "objected", leftBehind });
  };

  finish = (): void => {
    this.#link?.close();
    this.#link = undefined;
    this.clearCall();
    this.dispatch({ type: "finish" });
  };

  setWatch = (on: boolean): void => {
    void this.#deps.commands.capture_share({ on });
    this.dispatch({ type: "watch", on });
  };

  setKeep = (keep: boolean): void => {
    this.dispatch({ type: "keep", on: keep });
    if (!this.#sessionId) return;
    void this.#deps.commands.capture_keep({ keep });
    void this.#deps.commands.set_keep({ keep, sessionId: this.#sessionId });
    this.send({ t: "keep", keep });
  };

  ask = (text: string): void => {
    const id = this.#deps.newId();
    this.dispatch({ type: "ask", id, text, now: this.now() });
    void this.#deps.commands.scan({ text }).then((found) => {
      const entities = found ?? [];
      this.send({ t: "ask", id, text, entities });
    });
  };

  promise = (p: Omit<Task, "sessionId">): void => {
    const promise: Task = { ...p, sessionId: this.#sessionId };
    this.dispatch({ type: "promise", promise });
    void this.#deps.commands.promise_add({ id: p.id, text: p.text, dueAt: p.dueAt ?? null, sessionId: this.#sessionId || null });
    this.send({ t: "promise", promise });
  };

  wrong = (eventId: string): void => void this.#deps.commands.wrong({ eventId });

  catchUp = (): void => this.dispatch({ type: "sys", text: catchUpLine(this.#state.segments) });

  decide = (id: string, decision: "approve" | "dismiss"): void => {
    if (decision === "approve") {
      this.dispatch({ type: "draftStatus", id, status: "approved" });
      this.send({ t: "action", actionId: id, decision: "approve" });
      return;
    }
    this.dispatch({ type: "draftStatus", id, status: "dismissed" });
    const { clock } = this.#deps;
    const old = this.#dismissals.get(id);
    if (old !== undefined) clock.clearTimeout(old);
    this.#dismissals.set(id, clock.setTimeout(() => {
      this.#dismissals.delete(id);
      this.send({ t: "action", actionId: id, decision: "dismiss" });
    }, UNDO_MS));
  };

  undo = (id: string): void => {
    const t = this.#dismissals.get(id);
    if (t === undefined) return;
    this.#deps.clock.clearTimeout(t);
    this.#dismissals.delete(id);
    this.dispatch({ type: "draftStatus", id, status: "draft" as ActionDraft["status"] });
  };

  hideHint = (): void => this.dispatch({ type: "hideHint" });
}

/** The panel's live call for as long as the calling view is mounted. */
export function useLiveCall(): LiveCallController {
  const [live] = useState(() => new LiveCallStore());
  useEffect(() => () => live.dispose(), [live]);
  const state = useSyncExternalStore(live.subscribe, live.get);
  return useMemo(() => controllerOf(live, state), [live, state]);
}

/** The store's own properties (its actions, `get` and `subscribe`) with the state the views render. */
function controllerOf(live: LiveCallStore, state: LiveCallState): LiveCallController {
  return { ...live, state, status: state.status };
}
