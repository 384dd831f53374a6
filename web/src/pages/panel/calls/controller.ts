// The page's end of a call: owns LiveCallState, the live link and the per-call memory.
import { useEffect, useReducer, useRef } from "react";
import { callCommand, callDirect, errorText, listenEvent, parseList, serviceUrl, fetchWithin, promiseCheck, store } from "../../../bridge";
import type { ActionDraft, Entity, Task, ScreenReading, Segment } from "../../../bridge";
import { Entity as EntityShape } from "../../../bridge";
import { askAgent, runId } from "../../../agent/agent";
import { readKey, writeKey } from "../pageStorage";
import {
  catchUpLine, DISCLOSURE, initialLiveState, isDuplicate, liveAnswerPrompt, liveReducer, readServerMessage, speakerLabel,
  type LiveCallState, type LiveCard, type Recent, type ServerMessage,
} from "./liveState";

export const NOT_READY = "Korvel's local service isn't ready. Open Settings and try again. This call has not been captured.";
export const NO_KEY = "Add your transcription key in Settings before starting a call.";
const NO_START = "Could not start listening. Check microphone and screen access, then try again.";
const PROMISES_CHECKED = "korvel.promises-checked-v1";

export interface LiveLink {
  send(msg: Record<string, unknown>): void;
  close(): void;
}

/** Subscribes to `panel`, polls `session_connected` every 500 ms, sends with `session_send`. */
export function openLiveLink(
  onMessage: (m: ServerMessage) => void,
  onConnected: (on: boolean) => void,
  onSendError: (text: string) => void = () => {},
): LiveLink {
  let closed = false;
  let last = false;
  const unlisten = listenEvent("panel", (payload) => {
    if (closed) return;
    const m = readServerMessage(payload);
    if (m) onMessage(m);
  });
  const poll = async () => {
    const on = await callCommand("session_connected");
    if (closed || typeof on !== "boolean" || on === last) return;
    last = on;
    onConnected(on);
  };
  void poll();
  const timer = setInterval(() => void poll(), 500);
  return {
    // A refused send (the link already ended) is shown with the command's own sentence.
    send: (msg) => void callDirect("session_send", { msg: JSON.stringify(msg) }).catch((e) => onSendError(errorText(e))),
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
export async function recheckCallPromises(): Promise<void> {
  if (readKey(PROMISES_CHECKED) !== null) return;
  const open = ((await callCommand("promises")) ?? []).filter((p) => p.status === "open" && p.sessionId);
  const details = new Map<string, { segments?: { speaker: string; name?: string | null; text: string; startMs: number }[] }>();
  let checked = 0;
  for (const p of open) {
    if (!details.has(p.sessionId)) details.set(p.sessionId, ((await callCommand("call_detail", { id: p.sessionId })) ?? {}) as never);
    const segs = (details.get(p.sessionId)?.segments ?? []).filter((s) => s.startMs <= p.atMs);
    const verdict = await checkPromise(contextLines(segs, p.text));
    if (!verdict) return; // runs again at the next start
    checked++;
    if (verdict.promise) await callCommand("promise_add", { id: p.id, text: verdict.task, dueAt: null, sessionId: p.sessionId });
    else await callCommand("promise_dismiss", { id: p.id });
  }
  writeKey(PROMISES_CHECKED, "1");
  if (checked > 0) await store.refreshPromises?.();
}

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

export interface LiveCallController {
  state: LiveCallState;
  status: LiveCallState["status"];
  start(): void;
  cancel(): void;
  recheckPromises(): void;
  begin(c: BeginChoice): Promise<void>;
  stop(): void;
  told(): void;
  objected(): Promise<void>;
  finish(): void;
  setWatch(on: boolean): void;
  setKeep(keep: boolean): void;
  ask(text: string): void;
  promise(p: Omit<Task, "sessionId">): void;
  wrong(eventId: string): void;
  catchUp(): void;
  decide(id: string, decision: "approve" | "dismiss"): void;
  undo(id: string): void;
  hideHint(): void;
}

export function useLiveCall(): LiveCallController {
  const [state, dispatch] = useReducer(liveReducer, initialLiveState);
  const ref = useRef(state);
  ref.current = state;
  const mem = useRef({
    sessionId: "",
    project: undefined as { path: string; name: string } | undefined,
    handled: new Set<string>(),
    recent: [] as Recent[],
    reading: undefined as ScreenReading | undefined,
    dismissals: new Map<string, ReturnType<typeof setTimeout>>(),
    objectedSessions: new Set<string>(),
    link: undefined as LiveLink | undefined,
    beginning: false,
  }).current;

  useEffect(() => () => {
    mem.link?.close();
    for (const t of mem.dismissals.values()) clearTimeout(t);
    mem.dismissals.clear();
  }, [mem]);

  const send = (msg: Record<string, unknown>) => mem.link?.send(msg);
  const finals = (): Segment[] => ref.current.segments;
  const now = () => Date.now();
  const clearCall = () => {
    mem.sessionId = "";
    mem.project = undefined;
    mem.handled.clear();
    mem.recent = [];
    mem.reading = undefined;
  };

  const runPromiseCheck = async (p: Task) => {
    const verdict = await checkPromise(contextLines(finals(), p.text));
    if (!verdict || mem.objectedSessions.has(p.sessionId)) return;
    if (!verdict.promise) {
      dispatch({ type: "dropPromise", id: p.id });
      void callCommand("promise_dismiss", { id: p.id });
    } else {
      dispatch({ type: "promise", promise: { ...p, text: verdict.task } });
      void callCommand("promise_add", { id: p.id, text: verdict.task, dueAt: p.dueAt ?? null, sessionId: p.sessionId || null });
    }
  };

  const answerLive = async (card: LiveCard) => {
    const kind = card.kind ?? "question";
    const prompt = liveAnswerPrompt(card, finals().filter((s) => s.isFinal), mem.project?.name, mem.reading?.summary || undefined);
    const settleFor = () => !(card.sessionId && card.sessionId !== mem.sessionId);
    try {
      const answer = await askAgent(prompt, { focus: mem.project?.name, turns: 4 });
      if (!settleFor()) return;
      const usable = answer.sentences.length > 0 && (kind === "ask" || answer.confidence !== "unsure");
      if (usable) {
        dispatch({
          type: "card",
          card: {
            ...card, topic: answer.topic, status: "ready", answer: answer.sentences.map((s) => s.text).join(" "),
            sentences: answer.sentences, sources: answer.sources, confidence: answer.confidence, how: answer.how,
          },
        });
      } else if (kind === "ask") {
        dispatch({ type: "card", card: { ...card, status: "ready", answer: "Nothing in your sources answers that.", confidence: "unsure" } });
      } else dispatch({ type: "drop", id: card.id });
    } catch {
      if (!settleFor()) return;
      if (kind === "ask") dispatch({ type: "card", card: { ...card, status: "failed" } });
      else dispatch({ type: "drop", id: card.id });
    }
  };

  const onMessage = (m: ServerMessage) => {
    if (m.t === "reading") mem.reading = m.reading;
    if (m.t === "card" && m.card.question) {
      if (mem.handled.has(m.card.id)) return;
      mem.handled.add(m.card.id);
      const kind = m.card.kind ?? "question";
      if (kind !== "ask") {
        if (isDuplicate(m.card.question, mem.recent, now())) return;
        mem.recent = [...mem.recent.slice(-20), { text: m.card.question, at: now() }];
      }
      const card: LiveCard = { ...m.card, atMs: now() - ref.current.startedAt, status: "fetching" };
      if (kind !== "claim") dispatch({ type: "card", card });
      void answerLive(card);
      return;
    }
    if (m.t === "card" && mem.handled.has(m.card.id)) return;
    dispatch({ type: "msg", msg: m, now: now() });
    if (m.t === "promise") void runPromiseCheck(m.promise);
    if (m.t === "status" && m.status === "ended" && ref.current.status === "live") stop();
  };

  function stop() {
    void callCommand("capture_stop");
    send({ t: "bye" });
    dispatch({ type: "stop" });
  }

  const begin = async (c: BeginChoice) => {
    if (ref.current.status !== "arming" || mem.beginning) return;
    mem.beginning = true;
    try {
      const keep = ref.current.keep;
      const unready = await serviceHealth();
      if (unready) return dispatch({ type: "startFailed", error: unready });
      let id: unknown;
      try {
        id = await callDirect("capture_start", {
          share: false, keep, recordVideo: c.recordVideo, microphoneOnly: c.microphoneOnly,
          ...(c.projectName ? { project: c.projectName } : {}),
        });
      } catch (e) {
        return dispatch({ type: "startFailed", error: errorText(e) });
      }
      if (typeof id !== "string" || id === "") return dispatch({ type: "startFailed", error: NO_START });
      mem.sessionId = id;
      mem.project = c.project && c.projectName ? { path: c.project, name: c.projectName } : undefined;
      mem.handled.clear();
      mem.recent = [];
      mem.reading = undefined;
      dispatch({ type: "begin", microphoneOnly: c.microphoneOnly, now: now() });
      if (!keep) void callCommand("set_keep", { keep: false, sessionId: id });
      void callCommand("consent_shown", { id, disclosure: DISCLOSURE });
      mem.link?.close();
      mem.link = openLiveLink(onMessage, (on) => dispatch({ type: "conn", on }), (text) => dispatch({ type: "sys", text }));
    } finally {
      mem.beginning = false;
    }
  };

  const objected = async () => {
    const id = mem.sessionId;
    if (ref.current.status !== "live" || !id || mem.objectedSessions.has(id)) return;
    mem.objectedSessions.add(id);
    await callCommand("capture_keep", { keep: false });
    send({ t: "keep", keep: false });
    send({ t: "bye" });
    mem.link?.close();
    mem.link = undefined;
    await callCommand("capture_stop");
    // What could not be deleted is shown, never covered by "everything is deleted".
    const leftBehind: string[] = [];
    try {
      const done = await callDirect("delete_call", { id });
      if (done !== true) leftBehind.push("The call's notes, transcript and recording could not be deleted.");
    } catch (e) {
      leftBehind.push("The call's notes, transcript and recording could not be deleted: " + errorText(e));
    }
    try {
      await callDirect("consent_objected", { id });
    } catch (e) {
      leftBehind.push("The objection could not be recorded: " + errorText(e));
    }
    clearCall();
    dispatch({ type: "objected", leftBehind });
  };

  const decide = (id: string, decision: "approve" | "dismiss") => {
    if (decision === "approve") {
      dispatch({ type: "draftStatus", id, status: "approved" });
      send({ t: "action", actionId: id, decision: "approve" });
      return;
    }
    dispatch({ type: "draftStatus", id, status: "dismissed" });
    clearTimeout(mem.dismissals.get(id));
    mem.dismissals.set(id, setTimeout(() => {
      mem.dismissals.delete(id);
      send({ t: "action", actionId: id, decision: "dismiss" });
    }, 8000));
  };

  return {
    state,
    status: state.status,
    start: () => dispatch({ type: "arm" }),
    cancel: () => dispatch({ type: "finish" }),
    recheckPromises: () => void recheckCallPromises(),
    begin,
    stop,
    told() {
      dispatch({ type: "told", at: new Date().toISOString() });
      void callCommand("consent_told", { id: mem.sessionId });
    },
    objected,
    finish() {
      mem.link?.close();
      mem.link = undefined;
      clearCall();
      dispatch({ type: "finish" });
    },
    setWatch(on) {
      void callCommand("capture_share", { on });
      dispatch({ type: "watch", on });
    },
    setKeep(keep) {
      dispatch({ type: "keep", on: keep });
      if (!mem.sessionId) return;
      void callCommand("capture_keep", { keep });
      void callCommand("set_keep", { keep, sessionId: mem.sessionId });
      send({ t: "keep", keep });
    },
    ask(text) {
      const id = runId();
      dispatch({ type: "ask", id, text, now: now() });
      void callCommand("scan", { text }).then((found) => {
        const entities: Entity[] = parseList(EntityShape, found);
        send({ t: "ask", id, text, entities });
      });
    },
    promise(p) {
      const promise: Task = { ...p, sessionId: mem.sessionId };
      dispatch({ type: "promise", promise });
      void callCommand("promise_add", { id: p.id, text: p.text, dueAt: p.dueAt ?? null, sessionId: mem.sessionId || null });
      send({ t: "promise", promise });
    },
    wrong: (eventId) => void callCommand("wrong", { eventId }),
    catchUp: () => dispatch({ type: "sys", text: catchUpLine(finals()) }),
    decide,
    undo(id) {
      const t = mem.dismissals.get(id);
      if (t === undefined) return;
      clearTimeout(t);
      mem.dismissals.delete(id);
      dispatch({ type: "draftStatus", id, status: "draft" as ActionDraft["status"] });
    },
    hideHint: () => dispatch({ type: "hideHint" }),
  };
}
