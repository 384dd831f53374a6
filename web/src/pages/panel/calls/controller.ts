// A call's store: owns LiveCallState, the live link while a call runs, and the per-call memory. The link's
// message pump is liveLink.ts, the commands a call sends callCommands.ts, the promise checks promiseCheck.ts.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { errorText, serviceUrl, fetchWithin } from "../../../bridge";
import type { ActionDraft, Task, ScreenReading } from "../../../bridge";
import { askAgent, runId } from "../../../agent/agent";
import { bridgeCommands, type CallCommands } from "./callCommands";
import { openLiveLink, type ClientMessage, type LiveLink } from "./liveLink";
import { checkPromise, contextLines, recheckCallPromises, type PromiseVerdict } from "./promiseCheck";
import {
  catchUpLine, DISCLOSURE, initialLiveState, isDuplicate, liveAnswerPrompt, liveReducer,
  type LiveAction, type LiveCallState, type LiveCard, type Recent, type ServerMessage, type TimedMessage,
} from "./liveState";

// The pieces a call is made of, for the tests that reach them through the store's module.
export type { CallCommands } from "./callCommands";
export { openLiveLink, type ClientMessage, type LiveLink } from "./liveLink";
export { recheckCallPromises } from "./promiseCheck";

export const NOT_READY = "Korvel's local service isn't ready. Open Settings and try again. This call has not been captured.";
export const NO_KEY = "Add your transcription key in Settings before starting a call.";
const NO_START = "Could not start listening. Check microphone and screen access, then try again.";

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
  checkPromise: (context: string) => Promise<PromiseVerdict | undefined>;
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
  /** The service's messages handled in this turn and not yet applied: they are applied as one run. */
  #run: TimedMessage[] = [];
  /** The state changed since the subscribers were last told. */
  #untold = false;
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

  /** The state with every message handled so far. */
  get = (): LiveCallState => {
    this.applyRun();
    return this.#state;
  };

  subscribe = (fn: () => void): (() => void) => {
    this.#subs.add(fn);
    return () => this.#subs.delete(fn);
  };

  private dispatch(a: LiveAction): void {
    this.applyRun();
    this.change(liveReducer(this.#state, a));
    this.tell();
  }

  private change(next: LiveCallState): void {
    if (next === this.#state) return;
    this.#state = next;
    this.#untold = true;
  }

  private tell(): void {
    if (!this.#untold) return;
    this.#untold = false;
    for (const fn of [...this.#subs]) fn();
  }

  /**
   * A message of the service joins this turn's run, applied (and told) once the turn's work is done,
   * or earlier when the state is read: a burst worked off in long turns costs each message the same,
   * not a copy of every card before it.
   */
  private queueMessage(msg: ServerMessage): void {
    this.#run.push({ msg, now: this.now() });
    if (this.#run.length > 1) return;
    queueMicrotask(() => {
      this.applyRun();
      this.tell();
    });
  }

  private applyRun(): void {
    if (this.#run.length === 0) return;
    const run = this.#run;
    this.#run = [];
    this.change(liveReducer(this.#state, { type: "msgs", run }));
  }

  private now(): number {
    return this.#deps.clock.now();
  }

  private send(msg: ClientMessage): void {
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
    const verdict = await this.#deps.checkPromise(contextLines(this.get().segments, p.text));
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
    const finals = this.get().segments.filter((s) => s.isFinal);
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
      const card: LiveCard = { ...m.card, atMs: this.now() - this.get().startedAt, status: "fetching" };
      if (kind !== "claim") this.dispatch({ type: "card", card });
      void this.answerLive(card);
      return;
    }
    if (m.t === "card" && this.#handled.has(m.card.id)) return;
    this.queueMessage(m);
    if (m.t === "promise") void this.runPromiseCheck(m.promise);
    if (m.t === "status" && m.status === "ended" && this.get().status === "live") this.stop();
  }

  start = (): void => this.dispatch({ type: "arm" });

  cancel = (): void => this.dispatch({ type: "finish" });

  recheckPromises = (): void => void recheckCallPromises(this.#deps.commands, this.#deps.checkPromise);

  begin = async (c: BeginChoice): Promise<void> => {
    if (this.get().status !== "arming" || this.#beginning) return;
    this.#beginning = true;
    try {
      const keep = this.get().keep;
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
    if (this.get().status !== "live" || !id || this.#objectedSessions.has(id)) return;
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

  catchUp = (): void => this.dispatch({ type: "sys", text: catchUpLine(this.get().segments) });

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
