// Everything the panel knows about the current call, changed only by `liveReducer`.
import { z } from "zod";
import { ActionDraft, AnswerCard, Task, ScreenReading, Segment } from "../../../bridge";

export type CallPhase = "idle" | "arming" | "live" | "ended";
export type FeedItem = { kind: "disclosure" | "sharehint" | "promise" | "card"; id: string } | { kind: "sys"; id: string; text: string };
export type LiveCard = AnswerCard & { atMs: number; asked?: boolean; reading?: boolean };

export interface LiveCallState {
  status: CallPhase;
  connected: boolean;
  startedAt: number;
  sharing: boolean;
  watching: boolean;
  keep: boolean;
  microphoneOnly: boolean;
  feed: FeedItem[];
  cards: Record<string, LiveCard>;
  promises: Task[];
  drafts: ActionDraft[];
  segments: Segment[];
  error: string;
  told: string;
  objected: boolean;
  /** What an objection could not delete; empty when everything went. */
  leftBehind: string[];
  /** The sides the application said it no longer hears (a microphone unplugged, the sound system gone). */
  lost: { me: boolean; them: boolean };
  /** What the application said of each lost side: what happened and what can help. */
  lossSaid: { me?: string; them?: string };
}

export const initialLiveState: LiveCallState = {
  status: "idle", connected: false, startedAt: 0, sharing: false, watching: false, keep: true, microphoneOnly: false,
  feed: [], cards: {}, promises: [], drafts: [], segments: [], error: "", told: "", objected: false, leftBehind: [],
  lost: { me: false, them: false }, lossSaid: {},
};

/** The application's own "error" codes for a side it stopped hearing during the call. */
const LOST_SIDES: Record<string, { me: boolean; them: boolean }> = {
  microphone_lost: { me: true, them: false },
  audio_lost: { me: true, them: true },
};
/** Its code for a lost microphone heard again (plugged back in, or another input chosen). */
const MICROPHONE_BACK = "microphone_back";

/** The service's messages to the page; anything else is ignored. */
export const ServerMessage = z.discriminatedUnion("t", [
  z.object({ t: z.literal("segment"), segment: Segment }),
  z.object({ t: z.literal("card"), card: AnswerCard }),
  z.object({ t: z.literal("reading"), reading: ScreenReading }),
  z.object({ t: z.literal("draft"), draft: ActionDraft }),
  z.object({ t: z.literal("action_result"), actionId: z.string(), ok: z.boolean(), message: z.string() }),
  z.object({ t: z.literal("error"), code: z.string(), message: z.string() }),
  z.object({ t: z.literal("promise"), promise: Task }),
  z.object({ t: z.literal("status"), status: z.enum(["idle", "live", "ended"]), elapsedMs: z.number(), sharing: z.boolean() }),
]);
export type ServerMessage = z.infer<typeof ServerMessage>;

/** A `panel` payload (JSON text) as a server message, or nothing. */
export function readServerMessage(payload: unknown): ServerMessage | undefined {
  if (typeof payload !== "string") return undefined;
  try {
    const r = ServerMessage.safeParse(JSON.parse(payload));
    return r.success ? r.data : undefined;
  } catch {
    return undefined;
  }
}

export type LiveAction =
  | { type: "conn"; on: boolean }
  | { type: "arm" }
  | { type: "begin"; microphoneOnly: boolean; now: number }
  | { type: "startFailed"; error: string }
  | { type: "stop" }
  | { type: "finish" }
  | { type: "watch"; on: boolean }
  | { type: "keep"; on: boolean }
  | { type: "sys"; text: string }
  | { type: "hideHint" }
  | { type: "ask"; id: string; text: string; now: number }
  | { type: "promise"; promise: Task }
  | { type: "drop"; id: string }
  | { type: "dropPromise"; id: string }
  | { type: "draftStatus"; id: string; status: ActionDraft["status"] }
  | { type: "told"; at: string }
  | { type: "objected"; leftBehind?: string[] }
  | { type: "card"; card: LiveCard }
  | { type: "msg"; msg: ServerMessage; now: number }
  /** Several `msg` actions in a row, as one. */
  | { type: "msgs"; run: readonly TimedMessage[] };

export const DISCLOSURE = "I use Korvel to take notes during calls. No bot joins the meeting.";

function sysItem(text: string): FeedItem {
  return { kind: "sys", id: "sys-" + text + "-" + Math.random().toString(36).slice(2), text };
}

/** Puts a card into `cards`, and a new one at the end of `feed` (both the caller's own copies); an existing one keeps its place, `atMs` and `asked`. */
function putCard(cards: Record<string, LiveCard>, feed: FeedItem[], card: LiveCard): void {
  const old = cards[card.id];
  if (old) cards[card.id] = { ...card, atMs: old.atMs, asked: old.asked };
  else {
    cards[card.id] = card;
    feed.push({ kind: "card", id: card.id });
  }
}

/** Stores a card; an existing one keeps its place, `atMs` and `asked`. */
function upsertCard(s: LiveCallState, card: LiveCard): LiveCallState {
  const cards = { ...s.cards };
  const feed = card.id in s.cards ? s.feed : [...s.feed];
  putCard(cards, feed, card);
  return { ...s, cards, feed };
}

function dropCard(s: LiveCallState, id: string): LiveCallState {
  if (!(id in s.cards)) return s;
  const cards = { ...s.cards };
  delete cards[id];
  return { ...s, cards, feed: s.feed.filter((f) => !(f.kind === "card" && f.id === id)) };
}

function upsertPromise(s: LiveCallState, p: Task): LiveCallState {
  const i = s.promises.findIndex((x) => x.id === p.id);
  if (i >= 0) return { ...s, promises: s.promises.map((x, j) => (j === i ? { ...x, ...p } : x)) };
  return { ...s, promises: [...s.promises, p], feed: [...s.feed, { kind: "promise", id: p.id }] };
}

/** The answer text of a screen reading: summary, blockers, deltas and suggestions. */
export function readingText(r: ScreenReading): string {
  return [r.summary, ...r.blockers.map((b) => "Check: " + b), ...r.deltas, ...r.suggestions.map((x) => "Next: " + x)]
    .filter((x) => x !== "")
    .join(" ");
}

function applyMessage(s: LiveCallState, msg: ServerMessage, now: number): LiveCallState {
  switch (msg.t) {
    case "segment":
      return msg.segment.isFinal ? { ...s, segments: [...s.segments, msg.segment] } : s;
    case "card":
      return upsertCard(s, { ...msg.card, atMs: now - s.startedAt });
    case "reading": {
      const old = Object.values(s.cards).find((c) => c.reading);
      const r = msg.reading;
      const base = old ? dropCard(s, old.id) : s;
      return upsertCard(base, {
        id: "reading-" + r.atMs, sessionId: r.sessionId, topic: r.viewId ?? "from their screen", answer: readingText(r),
        sentences: [], sources: [], confidence: r.confidence, status: "ready", createdAt: new Date(now).toISOString(),
        atMs: now - s.startedAt, reading: true,
      });
    }
    case "draft": {
      const i = s.drafts.findIndex((d) => d.id === msg.draft.id);
      return { ...s, drafts: i >= 0 ? s.drafts.map((d, j) => (j === i ? msg.draft : d)) : [...s.drafts, msg.draft] };
    }
    case "action_result":
      return { ...s, drafts: s.drafts.map((d) => (d.id === msg.actionId ? { ...d, status: msg.ok ? "sent" : "failed" } : d)) };
    case "error": {
      const noted = { ...s, feed: [...s.feed, sysItem(msg.message)] };
      if (msg.code === MICROPHONE_BACK) return { ...noted, lost: { ...s.lost, me: false }, lossSaid: { ...s.lossSaid, me: undefined } };
      const gone = Object.hasOwn(LOST_SIDES, msg.code) ? LOST_SIDES[msg.code] : undefined;
      if (!gone) return noted;
      return {
        ...noted,
        lost: { me: s.lost.me || gone.me, them: s.lost.them || gone.them },
        lossSaid: { me: gone.me ? msg.message : s.lossSaid.me, them: gone.them ? msg.message : s.lossSaid.them },
      };
    }
    case "promise":
      return upsertPromise(s, msg.promise);
    case "status":
      if (msg.sharing && !s.sharing && !s.watching) {
        return { ...s, sharing: true, feed: [...s.feed, { kind: "sharehint", id: "sharehint" }] };
      }
      return { ...s, sharing: msg.sharing };
  }
}

/** A message of the service with the page's time when it was handled. */
export type TimedMessage = { msg: ServerMessage; now: number };

/**
 * A run of messages applied in order: the state that applying each in turn gives, with the card map
 * and the lists copied once for the run rather than once per message, so that each text of a burst
 * of thousands costs the same however many came before it.
 */
function applyRun(s: LiveCallState, run: readonly TimedMessage[]): LiveCallState {
  let out = s;
  let own = false; // out's cards, feed and segments are this run's own copies, seen by nobody yet
  for (const { msg, now } of run) {
    if (msg.t !== "segment" && msg.t !== "card") {
      out = applyMessage(out, msg, now);
      own = false;
      continue;
    }
    if (msg.t === "segment" && !msg.segment.isFinal) continue;
    if (!own) {
      out = { ...out, cards: { ...out.cards }, feed: [...out.feed], segments: [...out.segments] };
      own = true;
    }
    if (msg.t === "segment") out.segments.push(msg.segment);
    else putCard(out.cards, out.feed, { ...msg.card, atMs: now - out.startedAt });
  }
  return out;
}

const noHint = (feed: FeedItem[]) => feed.filter((f) => f.kind !== "sharehint");

export function liveReducer(s: LiveCallState, a: LiveAction): LiveCallState {
  switch (a.type) {
    case "conn":
      if (a.on) return { ...s, connected: true };
      return {
        ...s, connected: false,
        cards: Object.fromEntries(Object.entries(s.cards).map(([k, c]) => [k, c.status === "fetching" ? { ...c, status: "failed" } : c])),
      };
    case "arm":
      return { ...initialLiveState, connected: s.connected, status: "arming" };
    case "begin":
      return { ...s, status: "live", error: "", startedAt: a.now, microphoneOnly: a.microphoneOnly, feed: [{ kind: "disclosure", id: "disclosure" }] };
    case "startFailed":
      return { ...s, status: "arming", error: a.error };
    case "stop":
      return { ...s, status: "ended", watching: false, feed: [...s.feed, sysItem("Call ended")] };
    case "finish":
      return { ...initialLiveState, connected: s.connected };
    case "watch":
      return { ...s, watching: a.on, feed: [...noHint(s.feed), sysItem(a.on ? "Watching the selected screen" : "Stopped watching")] };
    case "keep":
      return { ...s, keep: a.on };
    case "sys":
      return { ...s, feed: [...s.feed, sysItem(a.text)] };
    case "hideHint":
      return { ...s, feed: noHint(s.feed) };
    case "ask":
      return upsertCard(s, {
        id: a.id, sessionId: "", topic: a.text, answer: "", sentences: [], sources: [], confidence: "unsure",
        status: s.connected ? "fetching" : "failed", createdAt: new Date(a.now).toISOString(), atMs: a.now - s.startedAt, asked: true,
      });
    case "card":
      return upsertCard(s, a.card);
    case "promise":
      return upsertPromise(s, a.promise);
    case "drop":
      return dropCard(s, a.id);
    case "dropPromise":
      return {
        ...s, promises: s.promises.filter((p) => p.id !== a.id),
        feed: s.feed.filter((f) => !(f.kind === "promise" && f.id === a.id)),
      };
    case "draftStatus":
      return { ...s, drafts: s.drafts.map((d) => (d.id === a.id ? { ...d, status: a.status } : d)) };
    case "told":
      return { ...s, told: a.at };
    case "objected":
      return { ...initialLiveState, connected: s.connected, status: "ended", keep: false, objected: true, leftBehind: a.leftBehind ?? [] };
    case "msg":
      return applyMessage(s, a.msg, a.now);
    case "msgs":
      return applyRun(s, a.run);
  }
}

/** The words of a text: runs of letters and digits, lower-cased. */
export function words(text: string): Set<string> {
  return new Set((text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []));
}

export type Recent = { text: string; at: number };

/** True when the question repeats one heard within the last 90 s (or has no words). */
export function isDuplicate(question: string, recent: readonly Recent[], now: number): boolean {
  const q = words(question);
  if (q.size === 0) return true;
  return recent.some((r) => {
    if (now - r.at > 90_000) return false;
    const w = words(r.text);
    let shared = 0;
    for (const x of q) if (w.has(x)) shared++;
    return shared / Math.min(q.size, Math.max(w.size, 1)) >= 0.6;
  });
}

export function speakerLabel(s: { speaker: string; name?: string | null }): string {
  return s.speaker === "me" ? "Me" : s.name || "Them";
}

/** One line on the last minute of the call. */
export function catchUpLine(segments: readonly Segment[]): string {
  const last = segments.length ? segments[segments.length - 1].endMs : 0;
  const window = segments.filter((s) => s.endMs >= last - 60_000);
  const lastOf = (who: "me" | "them") => [...window].reverse().find((s) => s.speaker === who)?.text ?? "";
  const parts: string[] = [];
  if (lastOf("them")) parts.push("them: " + lastOf("them"));
  if (lastOf("me")) parts.push("you: " + lastOf("me"));
  return parts.length ? "Last minute · " + parts.join(" · ") : "Nothing yet";
}

/** The prompt of a live answer. */
export function liveAnswerPrompt(
  card: Pick<AnswerCard, "question" | "topic" | "kind">,
  segments: readonly Segment[],
  project: string | undefined,
  readingSummary: string | undefined,
): string {
  const q = card.question ?? card.topic;
  const kind = card.kind ?? "question";
  const lines = segments.slice(-30).map((s) => speakerLabel(s) + ": " + s.text);
  let p = "I am on a live call" + (project ? " about " + project : "") + '. Conversation so far, newest last ("Me" is me):\n';
  p += lines.length ? lines.join("\n") : "(nothing yet)";
  if (readingSummary) p += "\nOn the shared screen: " + readingSummary;
  const said = [...segments].reverse().find((s) => s.text.trim() === q.trim());
  const who = kind === "ask" ? "I" : said ? speakerLabel(said) : "They";
  p += "\n\n";
  if (kind === "ask") p += 'I typed this during the call: "' + q + '". Answer it for me.';
  else if (kind === "claim")
    p += who + ' just said: "' + q + '". If my own work, or for a public fact (a regulation, a standard, news, a public company or product) the web, confirms, contradicts or adds a number to that, tell me in one or two sentences I can say. Otherwise answer with no sentences.';
  else
    p += who + ' just asked: "' + q + '". Tell me what to say, from my own work, or from the web when it is a public fact my work does not cover, in one to three short sentences I can say out loud.';
  p += "\nRules for a live call: use my most recent work first and say when something is older; stick to what the conversation is about right now; for public facts my work does not cover (regulations, standards, news, public products), search the web and say it is from the web; if neither answers it, call answer with no sentences and sure false. Never guess, and never put private details from this call in a web search.";
  return p;
}
