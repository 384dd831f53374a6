// The shapes that pages exchange with the application and the service.
//
// Every answer that enters a page is checked here, element by element: a field of the
// wrong type or a value outside its enumeration rejects the whole element, keys a shape
// does not list are dropped, an "optional" field may be absent but not null, an
// "or null" field must be present and may be null.
import { z } from "zod";

export const Speaker = z.enum(["me", "them"]);
export const Actor = z.enum(["me", "them", "system"]);
export const EventKind = z.enum([
  "question", "claim", "promise", "answer", "ask", "commit", "edit", "open", "window",
  "call_start", "call_end", "note", "decision", "meeting",
]);
export const SourceKind = z.enum([
  "doc", "ticket", "crm", "calendar", "status", "local", "repo", "git", "agent", "call",
  "timeline", "brenlow", "web",
]);
export const EntityKind = z.enum([
  "account", "person", "ticket", "feature", "project", "file", "branch", "symbol", "date",
  "money", "app",
]);
export const MomentKind = z.enum(["question", "claim", "promise"]);
export const Confidence = z.enum(["confirmed", "likely", "unsure"]);
export const DraftKind = z.enum(["email", "ticket", "calendar", "crm_note"]);
export const DraftTier = z.enum(["inform", "recommend", "commit"]);
export const TaskStatus = z.enum(["open", "done", "drafted", "approved", "sent", "dismissed"]);

const text = z.string();
const num = z.number();

export const Entity = z.object({ kind: EntityKind, text, ref: text, start: num, end: num });

export const Segment = z.object({
  id: text, sessionId: text, speaker: Speaker, text, startMs: num, endMs: num,
  isFinal: z.boolean(), name: text.optional(),
});

export const Moment = z.object({
  id: text, sessionId: text, kind: MomentKind, text, segmentId: text, atMs: num,
  entities: z.array(Entity).default([]),
});

export const SourceRef = z.object({
  kind: SourceKind, title: text, ref: text, updatedAt: text.optional(), snippet: text.optional(),
});

export const TimelineEvent = z.object({
  id: text, ts: text, kind: EventKind, project: text.nullable(), actor: Actor, text,
  entities: z.array(Entity), source: SourceRef, sessionId: text.optional(),
});

export const AnswerHow = z.object({
  entities: z.array(Entity), sources: z.array(SourceKind), events: z.array(text),
  dropped: num, model: text.nullable(), checkedBy: text.optional(),
});

export const Sentence = z.object({ text, refs: z.array(text) });

export const AnswerCard = z.object({
  id: text, sessionId: text, eventId: text.optional(), question: text.optional(),
  kind: z.enum(["question", "claim", "ask"]).optional(), topic: text, answer: text,
  sentences: z.array(Sentence).default([]), sources: z.array(SourceRef), confidence: Confidence,
  status: z.enum(["fetching", "ready", "failed"]), createdAt: text, memory: text.optional(),
  how: AnswerHow.optional(),
});

/** Something someone said they would do; the `promises` command lists them. */
export const Task = z.object({
  id: text, sessionId: text, text, atMs: num, status: TaskStatus,
  dueAt: text.optional(), project: text.optional(),
});

export const ActionDraft = z.object({
  id: text, promiseId: text.optional(), kind: DraftKind, tier: DraftTier, title: text,
  preview: text, payload: z.record(z.string(), z.unknown()), evidence: z.array(text).default([]),
  unsure: text.optional(), status: z.enum(["draft", "approved", "sent", "failed", "dismissed"]),
});

/** What reading a folder found: `add_project` and `refresh_source` answer it. */
export const SourceStats = z.object({ project: text, files: num, commits: num, notes: num });

/** Whether someone is signed in, and as whom: `auth_status` answers it. */
export const AuthStatus = z.object({ signedIn: z.boolean(), email: text.nullable() });
/** The signed-in account, as `account` answers it. */
export const Account = z.object({ email: text, userId: text.optional() });

export const ScreenFrame = z.object({
  sessionId: text, atMs: num, hash: text, width: num, height: num, jpegBase64: text,
});

export const ScreenReading = z.object({
  sessionId: text, atMs: num, viewId: text.nullable(), confidence: Confidence,
  summary: text.default(""), blockers: z.array(text), deltas: z.array(text),
  suggestions: z.array(text).default([]), speaking: text.nullable().default(null),
  participants: z.array(text).default([]),
});

export type Speaker = z.infer<typeof Speaker>;
export type Actor = z.infer<typeof Actor>;
export type EventKind = z.infer<typeof EventKind>;
export type SourceKind = z.infer<typeof SourceKind>;
export type EntityKind = z.infer<typeof EntityKind>;
export type Confidence = z.infer<typeof Confidence>;
export type Entity = z.infer<typeof Entity>;
export type Segment = z.infer<typeof Segment>;
export type Moment = z.infer<typeof Moment>;
export type SourceRef = z.infer<typeof SourceRef>;
export type TimelineEvent = z.infer<typeof TimelineEvent>;
export type AnswerHow = z.infer<typeof AnswerHow>;
export type Sentence = z.infer<typeof Sentence>;
export type AnswerCard = z.infer<typeof AnswerCard>;
export type Task = z.infer<typeof Task>;
export type ActionDraft = z.infer<typeof ActionDraft>;
export type SourceStats = z.infer<typeof SourceStats>;
export type AuthStatus = z.infer<typeof AuthStatus>;
export type ScreenFrame = z.infer<typeof ScreenFrame>;
export type ScreenReading = z.infer<typeof ScreenReading>;

/** The element when it has the shape, else nothing. */
export function parseOne<T>(shape: z.ZodType<T>, value: unknown): T | undefined {
  const r = shape.safeParse(value);
  return r.success ? r.data : undefined;
}

/** The valid elements of a list answer, in order; anything but a list gives an empty list. */
export function parseList<T>(shape: z.ZodType<T>, value: unknown): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const v of value) {
    const r = shape.safeParse(v);
    if (r.success) out.push(r.data);
  }
  return out;
}

/** A list answer as its valid elements, in order (parseList as a shape); anything but a list is refused. */
export function listOf<T extends z.ZodType>(shape: T) {
  return z.array(z.unknown()).transform((values) => parseList(shape, values) as z.output<T>[]);
}

